"""Reads and writes what JUCE's standalone wrapper keeps in its settings file:
a PropertiesFile (XML), JUCE's own base64 (MemoryBlock::toBase64Encoding)
and the binary ValueTree stream (ValueTree::writeToStream) of the state."""

import struct
import xml.etree.ElementTree as ET

_B64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"

# juce::var stream markers
_INT, _TRUE, _FALSE, _DOUBLE, _STRING, _INT64 = 1, 2, 3, 4, 5, 6


def b64encode(data):
    """'<size>.' followed by 6-bit groups taken LSB-first from the bytes."""
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(_B64[(bits >> (6 * i)) & 63] for i in range(count))


def b64decode(text):
    size_text, _, chars = text.partition(".")
    size = int(size_text)
    bits = 0
    for i, c in enumerate(chars):
        bits |= _B64.index(c) << (6 * i)
    return (bits & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def _compressed_int(v):
    mag = abs(v)
    body = mag.to_bytes((mag.bit_length() + 7) // 8, "little") if mag else b""
    return bytes([len(body) | (0x80 if v < 0 else 0)]) + body


def _string(s):
    return s.encode("utf-8") + b"\0"


def _var(v):
    if isinstance(v, bool):
        return _compressed_int(1) + bytes([_TRUE if v else _FALSE])
    if isinstance(v, int):
        return _compressed_int(5) + bytes([_INT]) + struct.pack("<i", v)
    if isinstance(v, float):
        return _compressed_int(9) + bytes([_DOUBLE]) + struct.pack("<d", v)
    if isinstance(v, str):
        body = _string(v)
        return _compressed_int(len(body) + 1) + bytes([_STRING]) + body
    raise TypeError(f"no var form for {type(v)}")


def write_value_tree(type_name, properties):
    """A childless tree with the properties in the given (name, value) order."""
    out = _string(type_name) + _compressed_int(len(properties))
    for name, value in properties:
        out += _string(name) + _var(value)
    return out + _compressed_int(0)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated value tree")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def compressed_int(self):
        head = self.take(1)[0]
        v = int.from_bytes(self.take(head & 0x7F), "little")
        return -v if head & 0x80 else v

    def string(self):
        end = self.data.index(b"\0", self.pos)
        s = self.data[self.pos:end].decode("utf-8")
        self.pos = end + 1
        return s

    def var(self):
        size = self.compressed_int()
        if size <= 0:
            return None
        marker, body = self.take(1)[0], self.take(size - 1)
        if marker == _INT:
            return struct.unpack("<i", body)[0]
        if marker == _INT64:
            return struct.unpack("<q", body)[0]
        if marker in (_TRUE, _FALSE):
            return marker == _TRUE
        if marker == _DOUBLE:
            return struct.unpack("<d", body)[0]
        if marker == _STRING:
            return body.rstrip(b"\0").decode("utf-8")
        raise ValueError(f"unexpected var marker {marker}")


def read_value_tree(data):
    """(type, [(name, value), ...] in stream order, number of children)."""
    r = _Reader(data)
    type_name = r.string()
    props = [(r.string(), r.var()) for _ in range(r.compressed_int())]
    children = r.compressed_int()
    return type_name, props, children


def write_settings(path, values):
    """A PropertiesFile; a value that is an ET.Element is stored as XML, others in 'val'."""
    root = ET.Element("PROPERTIES")
    for name, value in values.items():
        e = ET.SubElement(root, "VALUE", name=name)
        if isinstance(value, ET.Element):
            e.append(value)
        else:
            e.set("val", str(value))
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def read_settings(path):
    """name -> string value or ET.Element (for XML values)."""
    values = {}
    for e in ET.parse(path).getroot().findall("VALUE"):
        children = list(e)
        values[e.get("name")] = children[0] if children else e.get("val", "")
    return values


def device_setup(device_type, input_name, output_name, rate, in_chans="11", out_chans="11"):
    """The <DEVICESETUP> element AudioDeviceManager::createStateXml writes."""
    return ET.Element("DEVICESETUP", deviceType=device_type, audioOutputDeviceName=output_name,
                      audioInputDeviceName=input_name, audioDeviceRate=str(rate),
                      audioDeviceInChans=in_chans, audioDeviceOutChans=out_chans)
