#!/usr/bin/env python3
"""Checks the built Debian package as a packager would: what it holds, its
control fields, its desktop entry and lintian's verdict. Builds nothing and
installs nothing; the package_build test made the package."""

import argparse
import functools
import glob
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2elib.runner import Runner, check, note  # noqa: E402

# Everything the package may hold, as regular expressions over dpkg-deb -c paths.
ALLOWED = [
    r"usr/bin/retrograb",
    r"usr/lib/vst3/Retrograb\.vst3/.*",
    r"usr/lib/lv2/Retrograb\.lv2/.*",
    r"usr/share/applications/retrograb\.desktop",
    r"usr/share/icons/hicolor/(scalable|\d+x\d+)/apps/retrograb\.(svg|png)",
    r"usr/share/man/man1/retrograb\.1\.gz",
    r"usr/share/doc/retrograb/(copyright|changelog\.gz)",
]
REQUIRED = [
    "usr/bin/retrograb",
    "usr/lib/vst3/Retrograb.vst3/Contents/x86_64-linux/Retrograb.so",
    "usr/lib/lv2/Retrograb.lv2/libRetrograb.so",
    "usr/lib/lv2/Retrograb.lv2/manifest.ttl",
    "usr/share/applications/retrograb.desktop",
    "usr/share/icons/hicolor/scalable/apps/retrograb.svg",
    *[f"usr/share/icons/hicolor/{s}x{s}/apps/retrograb.png" for s in (16, 24, 32, 48, 64, 128, 256)],
    "usr/share/man/man1/retrograb.1.gz",
    "usr/share/doc/retrograb/copyright",
    "usr/share/doc/retrograb/changelog.gz",
]
BINARIES = REQUIRED[:3]
# The end-to-end test seam's variable: a product binary must not know it.
SEAM_VARIABLE = b"RETROGRAB_TEST_SAVE_PATH"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def find_deb(package_dir):
    debs = glob.glob(os.path.join(package_dir, "retrograb_*_amd64.deb"))
    check(len(debs) == 1, f"expected one retrograb_<version>_amd64.deb in {package_dir}, found {debs}")
    return debs[0]


def contents(deb):
    """dpkg-deb -c as {path: (mode string, owner)}; folders end in '/'."""
    listing = run(["dpkg-deb", "-c", deb])
    check(listing.returncode == 0, f"dpkg-deb -c failed: {listing.stderr}")
    entries = {}
    for line in listing.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.split(" -> ")[0].removeprefix("./")] = (mode, owner)
    return entries


def check_contents(deb, version):
    check(os.path.basename(deb) == f"retrograb_{version}_amd64.deb", f"package file named {os.path.basename(deb)}")
    entries = contents(deb)
    files = {p: m for p, m in entries.items() if not p.endswith("/")}
    missing = [p for p in REQUIRED if p not in files]
    check(not missing, f"missing from the package: {missing}")
    strays = [p for p in files if not any(re.fullmatch(a, p) for a in ALLOWED)]
    check(not strays, f"not part of the product: {strays}")
    wrong_owner = [p for p, (_, owner) in entries.items() if owner != "root/root"]
    check(not wrong_owner, f"not owned by root: {wrong_owner}")
    not_executable = [p for p in BINARIES if files[p][0] != "-rwxr-xr-x"]
    check(not not_executable, f"binaries without mode 0755: {not_executable}")
    note(f"{len(files)} files, {len(entries) - len(files)} folders")


def check_control(deb, version):
    fields = dict(line.split(": ", 1) for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines()
                  if ": " in line and not line.startswith(" "))
    note(f"Depends: {fields.get('Depends')}")
    for name, want in (("Package", "retrograb"), ("Version", version), ("Architecture", "amd64"),
                       ("Section", "sound"), ("Priority", "optional")):
        check(fields.get(name) == want, f"{name} is {fields.get(name)!r}, not {want!r}")
    check(re.fullmatch(r".+ <[^@ ]+@[^> ]+>", fields.get("Maintainer", "")), f"Maintainer {fields.get('Maintainer')!r}")
    # Versioned C library and ALSA dependencies come only from dpkg-shlibdeps.
    depends = fields.get("Depends", "")
    for lib in ("libc6 (>=", "libasound2 (>=", "libx11-6"):
        check(lib in depends, f"Depends lacks {lib}")


def check_product_binaries(root):
    for rel in BINARIES:
        path = os.path.join(root, rel)
        with open(path, "rb") as f:
            check(SEAM_VARIABLE not in f.read(), f"{rel} reads {SEAM_VARIABLE.decode()}: built with the test seam on")
        kind = run(["file", "-b", path]).stdout
        check("ELF 64-bit" in kind and ", stripped" in kind, f"{rel}: {kind.strip()}")


def check_desktop_entry(root):
    entry = os.path.join(root, "usr/share/applications/retrograb.desktop")
    done = run(["desktop-file-validate", entry])
    check(done.returncode == 0 and not done.stdout.strip(), f"desktop-file-validate: {done.stdout}{done.stderr}")
    with open(entry) as f:
        keys = dict(line.strip().split("=", 1) for line in f if "=" in line)
    note(", ".join(f"{k}={keys.get(k)}" for k in ("Name", "Exec", "Icon", "Categories")))
    check(keys.get("Exec") == "retrograb" and keys.get("Icon") == "retrograb", "Exec or Icon is not retrograb")
    check(keys.get("Categories") == "AudioVideo;Audio;Recorder;", f"Categories {keys.get('Categories')}")


def check_lintian(deb, work):
    # lintian keeps its scratch files under TMPDIR; a folder of its own is cleaned with the run.
    done = run(["lintian", "--tag-display-limit", "0", "--display-info", deb],
               env=dict(os.environ, TMPDIR=work))
    tags = [line for line in done.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    with open(os.path.join(work, "lintian.txt"), "w") as f:
        f.write(done.stdout + done.stderr)
    for line in tags:
        note(line)
    errors = [line for line in tags if line.startswith("E: ")]
    check(not errors, f"lintian reports {len(errors)} error(s)")
    check(done.returncode in (0, 1) and "error" not in done.stderr.lower(), f"lintian did not run: {done.stderr}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--package-dir", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    run_ = Runner()
    deb = None

    def find():
        nonlocal deb
        deb = find_deb(args.package_dir)
        note(deb)

    if not run_.first("the package was built", find, "no package"):
        return run_.summary()
    root = os.path.join(args.work, "root")
    unpacked = "dpkg -x into a scratch root"
    run_.run_steps([
        ("dpkg-deb -c lists the product and nothing else", functools.partial(check_contents, deb, args.version), None),
        ("control fields, Depends derived from the binaries", functools.partial(check_control, deb, args.version), None),
        (unpacked, lambda: check(run(["dpkg", "-x", deb, root]).returncode == 0, "dpkg -x failed"), None),
        ("binaries stripped, without the test seam", functools.partial(check_product_binaries, root), unpacked),
        ("desktop-file-validate passes", functools.partial(check_desktop_entry, root), unpacked),
        ("lintian shows no errors", functools.partial(check_lintian, deb, args.work), None),
    ])
    return run_.summary()


if __name__ == "__main__":
    sys.exit(main())
