// A DvGetUPDinfo stand-in that loads but lacks the export iDvGetUPDinfo.
extern "C" __attribute__((visibility("default"))) int iDvGetUPDinfoRenamed() { return 0; }
