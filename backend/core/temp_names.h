// The names of every file the backend keeps in /tmp. They are the same in every process, not made
// unique: the next process's unlock guard finds the tick file by its name, and page files are
// numbered by the page.
#ifndef BACKEND_CORE_TEMP_NAMES_H
#define BACKEND_CORE_TEMP_NAMES_H

// Page buffers: the prefix and the page number ("/tmp/com.xelu_printer.3"); when that name cannot
// be created, the same with kPageFileRetrySuffix. A JPEG page file is the prefix, the page number
// and kJpegPageSuffix.
constexpr const char *kPageFilePrefix = "/tmp/com.xelu_printer.";
constexpr const char *kPageFileRetrySuffix = "_1";
constexpr const char *kJpegPageSuffix = ".jpeg";

// The back side of a duplex sheet that arrives as raw records, held until the sheet ends.
constexpr const char *kEvenImageRawPath = "/tmp/xelu_printer.evenImage.raw";

// The 200 dpi path: each side's 300 dpi data as it arrives, and the page resized from it.
constexpr const char *kFile300OddPath = "/tmp/com.xelu_printer.300.odd";
constexpr const char *kFile300EvenPath = "/tmp/com.xelu_printer.300.even";
constexpr const char *kFile200Path = "/tmp/com.xelu_printer.200";

// The unlock tick file: the time of the last unlock, 8 bytes in host order. It outlives the
// process, so that the next one keeps its first lock away from this unlock.
constexpr const char *kUnlockTickPath = "/tmp/com.xelu_printer.unlockTick";

#endif
