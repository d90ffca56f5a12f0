// The wire formats of the scanner's job protocol: the 32-byte message, its codes and answers, the
// two 100-byte blocks, the header of a data block and the data types. Every word on the wire is
// big-endian and goes through get_be32/put_be32.
#ifndef BACKEND_CORE_WIRE_TYPES_H
#define BACKEND_CORE_WIRE_TYPES_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kScanMessageSize = 32;
constexpr size_t kScanJobSettingsSize = 100;
constexpr size_t kJobInformationSize = 100;
constexpr size_t kScanDataHeaderSize = 24;

enum ScanMessageCode : uint32_t {
  e_LockScanner = 0,
  e_UnlockScanner = 1,
  e_StartScanJob = 2,
  e_CancelScanJob = 3,
  e_AbortScanJob = 4,
  e_ScanData = 5,
  e_GetScanJobSettings = 6,
  e_SetScanJobSettings = 7,
  e_SetDefaultSetting = 8,
  e_ScanJobSettings = 9,
  e_StartPage = 11,
  e_EndJob = 12,
  e_EndPage = 14,
  e_CheckADFStatus = 15,
  e_SetJobInformation = 0x2e,
};

// The answer in resp_type of a reply (0: the command was carried out), and the values the backend
// puts in its place when no usable reply came. The abort reason of e_AbortScanJob uses the same
// values from 4 on.
enum ScanAnswer : int {
  kAnswerDone = 0,
  kAnswerFailed = 1,  // also a failed request, or a reply to another command
  kAnswerBusy = 2,    // also a lock answered with e_CancelScanJob
  kAnswerInvalid = 4,
  kAnswerNoDocs = 5,
  kAnswerJammed = 6,  // the scanner has two codes for a paper jam
  kAnswerJammedOther = 7,
  kAnswerCoverOpen = 8,
  RESP_JOB_INFO_REQUIRED = 33,  // the scanner asks for the job information before it locks
};

enum ScanDataType : uint32_t {
  e_RGBPacked = 0,
  e_xRGBPacked = 1,
  e_BRGInterlaced = 10,
  e_BRGInterlacedMirrored = 12,
  e_RGBPackedData = 14,
  e_JPEG = 15,
};

// Big-endian words, byte by byte.
inline uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One message, decoded. On the wire: magic, msg_code, msg_param, reserved, resp_type, data_len,
// two reserved words.
struct ScanMessage {
  uint32_t magic;
  uint32_t msg_code;
  uint32_t msg_param;
  uint32_t reserved0;
  uint32_t resp_type;
  uint32_t data_len;
  uint32_t reserved1;
  uint32_t reserved2;
};

constexpr uint8_t kScanMessageMagic[4] = {0x41, 0x53, 0x50, 0x01};

// The job settings block is kept as its wire bytes, so the words the backend does not write go
// back exactly as they were read.
struct ScanJobSettings {
  uint8_t bytes[kScanJobSettingsSize];
};

enum ScanJobSettingsField : size_t {
  kSettingsResolution = 0x0c,
  kSettingsWord34 = 0x34,
  kSettingsDocSource = 0x38,
  kSettingsDataType = 0x3c,
  kSettingsTop = 0x40,
  kSettingsLeft = 0x44,
  kSettingsBottom = 0x48,
  kSettingsRight = 0x4c,
  kSettingsMaxTop = 0x50,
  kSettingsMaxLeft = 0x54,
  kSettingsMaxBottom = 0x58,
  kSettingsMaxRight = 0x5c,
  kSettingsColorType = 0x60,
};

inline uint32_t settings_get(const ScanJobSettings &s, ScanJobSettingsField field) {
  return get_be32(s.bytes + field);
}
inline void settings_set(ScanJobSettings &s, ScanJobSettingsField field, uint32_t value) {
  put_be32(s.bytes + field, value);
}

// The job information block: names cut to their field, no terminating 0 when they fill it;
// scan_time is local wall-clock seconds, least significant byte first on the wire.
struct JobInformation {
  char host_name[64];
  char user_name[32];
  uint32_t scan_time;
};

// The header in front of every data block.
struct ScanDataHeader {
  uint32_t dataType;  // a ScanDataType
  uint32_t word1;
  uint32_t rows;
  uint32_t word3;
  uint32_t word4;
  uint32_t pixels_per_row_padded;
};

#endif
