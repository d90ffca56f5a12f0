// The built-in model tables.
#include "backend/core/model_table.h"

#include <string.h>

extern "C" {

// One row a line, as the table is read.
// clang-format off
#define ROW(name, type) {name, type, "", ""}
#define SECURE_ROW(name, type) {name, type, "kibrel", "kibrel-clear"}

// Row order matters: "ZUH463K8 Pro" must be found before "ZUH463K8", "LWT-8044N" before
// "LWT-8044N-series".
constexpr PrinterModelInfo printerInfoMap[kModelRowCount] = {
    ROW("ZUH41225", 1),
    ROW("ZUH463K8 Pro", 2),
    ROW("ZUH463K9 Pro", 2),
    ROW("ZUH463K8", 2),
    ROW("ZUH463K9", 2),
    ROW("R5300", 2),
    SECURE_ROW("R5365", 92),
    SECURE_ROW("TV8850", 93),
    SECURE_ROW("PW2250", 94),
    ROW("L745PN", 2),
    ROW("L740PN", 2),
    ROW("R5385DN", 2),
    ROW("PW2255ADN", 4),
    ROW("TV8855ADN", 3),
    ROW("R5380DN", 2),
    ROW("TV8802", 3),
    ROW("TV8808", 3),
    ROW("R5355DN", 2),
    ROW("TV8835ADN", 3),
    ROW("PW2215ADN", 4),
    ROW("R4988DN", 2),
    ROW("R5388DN", 2),
    ROW("R8802DN", 2),
    ROW("R8806DN", 3),
    ROW("K990DN", 2),
    ROW("L910ADN", 4),
    ROW("TV8875ADN", 3),
    ROW("TV8975ADN", 3),
    ROW("WS6600", 2),
    ROW("WS6610", 2),
    ROW("R6060", 1),
    ROW("WS7510DN", 2),
    ROW("QTRX6400N", 1),
    ROW("QTRX7700ADN", 2),
    ROW("QTRX8100ADN", 3),
    ROW("QTRX7707ADN", 2),
    ROW("kavrel 5501MF", 1),
    ROW("kavrel 6601MF", 2),
    ROW("kavrel6601MF", 2),
    ROW("kavrel 6606ADN", 2),
    ROW("PX914MNC", 2),
    ROW("PX944MNA", 2),
    ROW("PX917MNC", 2),
    ROW("PX937MNA", 2),
    ROW("LWT-8155DN", 2),
    ROW("R7480DDN", 3),
    ROW("LWT-8044N", 1),
    ROW("LWT-8044N-series", 1),
    ROW("R7070D", 2),
    ROW("R7177DN", 2),
    ROW("DJ7706S", 2),
    ROW("R_770", 2),
};
// clang-format on

#undef ROW
#undef SECURE_ROW

constexpr const char *duplex_series[kDuplexSeriesCount] = {
    "TV8850",    "TV8802",      "TV8808",   "TV8855ADN", "TV8835ADN", "TV8875ADN",
    "TV8975ADN", "QTRX8100ADN", "R7480DDN", "WS6610",    "WS7510DN",
};

constexpr const char *flatbed_series[kFlatbedSeriesCount] = {
    "QTRX6400N", "kavrel 5501MF", "kavrel 6601MF",    "kavrel6601MF",
    "PX914MNC",  "LWT-8044N",     "LWT-8044N-series", "R7070D",
    "R6060",     "PX917MNC",      "ZUH463K8 Pro",
};

constexpr const char *supported_series[kSupportedSeriesCount + 1] = {
    "QTRX7700", "QTRX6400", "QTRX8100", "QTRX7707ADN", nullptr,
};
}

int find_model_index(const char *model_text) {
  if (model_text == nullptr) return -1;
  for (int row = 0; row < kModelRowCount; ++row) {
    if (strstr(model_text, printerInfoMap[row].model) != nullptr) return row;
  }
  return -1;
}
