// Stand-in for the outside model-information library DvGetUPDinfo, for the
// printer-check tests. Its one export reports as the model the part of the
// printer name after its last '@' ("Office@HP LaserJet P2055dn" gives
// "HP LaserJet P2055dn"; no '@' gives an empty model). A name ending in "@?"
// reports the call's shape instead: "kind <vendor kind> scratch <1 when
// arguments 3, 5 and 6 are one area, else 0>".
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int iDvGetUPDinfo(const char* printer, const char* /*driver*/,
                                                                    char* scratch, char* model, char* scratch2,
                                                                    char* scratch3, int kind) {
    if (printer == nullptr || model == nullptr) return -1;
    const char* at = std::strrchr(printer, '@');
    if (at == nullptr) return 0;
    if (std::strcmp(at, "@?") == 0) {
        std::snprintf(model, 260, "kind %d scratch %d", kind, scratch == scratch2 && scratch == scratch3 ? 1 : 0);
        return 0;
    }
    std::snprintf(model, 260, "%s", at + 1);
    return 0;
}
