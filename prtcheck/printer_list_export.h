// The one export of the printer-check library DvPrtCheck_Broker, for the
// program that loads it (the broker's getPrintInfo command).
//
// The library is a shared object installed as
//   drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll
// that exports only `iDVGetPrinterList` (C linkage). Load it by path, bind
// the export by name, call it once, and unload it again: each load starts
// from the registry's diagnostic level ("DbgLog") anew. One call at a time.
//
//   int iDVGetPrinterList(char* szResult, const char* szDatFileName,
//                         int iReserved, int iflag, int inPrtOpt);
//
//   szResult       the caller's area of exactly kPrinterListResultSize bytes,
//                  zero-filled (it holds an empty string). The result string
//                  is appended to the text already there; together with its
//                  terminating NUL it never goes past the area's end. Only
//                  whole records are written: when the next record would not
//                  fit, the list stops before it and the call still returns 0.
//   szDatFileName  file name (no folder) of the printer data file, looked for
//                  under ProgramData\Dovrane\PrtDAT, then in the system folder.
//   iReserved      not read (the broker passes 0).
//   iflag          not read (the broker passes the request's "parameter").
//   inPrtOpt       the check mode: 0 and 4 data-file lookup and network test;
//                  1, 5 and any other value lookup only (5 also exempts
//                  InComFaxCE ports); 2 network test only; 3 neither;
//                  31 LPT rule; 32 TS0 rule (both without lookup).
//
// Result string: one record per printer, in the spooler's order:
//   name^driver^port^regFlag^reason^NULL|
// name    the printer name, "^" written as "&#94;" and "|" as "&#124;", cut to
//         at most 128 bytes without splitting a code page 949 double-byte
//         character; the cut may leave bytes that are not valid UTF-8.
// driver  the model reported for a universal driver, else the driver name
//         (at most 259 bytes); not escaped.
// port    the port name as the spooler has it (several ports comma-separated);
//         not escaped.
// regFlag "0" when the model was found in the data file (and in every mode
//         without the lookup); "1" when not found or not looked up.
// reason  "0" ordinary, "1" network, "2" virtual or capture, "3" not to be used.
//
// Return codes: kPrinterListDone, or one of the codes below; records written
// before a failure stay in szResult.
#pragma once

#include <cstddef>

inline constexpr std::size_t kPrinterListResultSize = 999999;
inline constexpr const char* kPrinterListExportName = "iDVGetPrinterList";

inline constexpr int kPrinterListDone = 0;
inline constexpr int kPrinterListNoPrinter = 1000;      // no printer, or the spooler cannot be asked
inline constexpr int kPrinterListNullArgument = 1001;   // szResult or szDatFileName is null
inline constexpr int kPrinterListDataFileFailed = 1002; // data file missing, unreadable or damaged
inline constexpr int kPrinterListException = 1003;      // the enumeration ended by an exception

using PrinterListFunction = int (*)(char* szResult, const char* szDatFileName, int iReserved, int iflag,
                                    int inPrtOpt);

extern "C" int iDVGetPrinterList(char* szResult, const char* szDatFileName, int iReserved, int iflag, int inPrtOpt);
