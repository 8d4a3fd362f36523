/*
 * Holds the strip's colour table and the lookup that keeps an index inside it.
 */
#include "Themes.h"

const Theme themes[10] = {
    { "Graphite", 0xFF1C1D20, 0xFFB4BCC8, 0xFFB4BCC8, 0xFFFFFFFF },
    { "Cyan Night", 0xFF0F1418, 0xFF35D6E8, 0xFF35D6E8, 0xFFFFFFFF },
    { "Midnight Blue", 0xFF0D1222, 0xFF5B9DFF, 0xFF5B9DFF, 0xFFFFD166 },
    { "Teal", 0xFF0E1A19, 0xFF2EE6B0, 0xFF2EE6B0, 0xFFFFFFFF },
    { "Amber", 0xFF17130C, 0xFFFFB547, 0xFFFFB547, 0xFFFFFFFF },
    { "Crimson", 0xFF170E10, 0xFFFF5470, 0xFFFF5470, 0xFFFFFFFF },
    { "Violet", 0xFF130F1C, 0xFFB07CFF, 0xFFB07CFF, 0xFF7CF3FF },
    { "Lime", 0xFF111509, 0xFFB6F23A, 0xFFB6F23A, 0xFFFFFFFF },
    { "Mono", 0xFF000000, 0xFFE6E6E6, 0xFFFFFFFF, 0xFFFF4040 },
    { "Light Studio", 0xFFECEEF1, 0xFF2A5BD7, 0xFF2A5BD7, 0xFFE0303A },
};

const Theme& themeAt (int index) noexcept
{
    // Both limits are inclusive and tied to the table's ten rows: -1 gives row 0, 10 gives row 9.
    // Change them whenever the table's size changes.
    return themes[juce::jlimit (0, 9, index)];
}
