// The job protocol's wire formats and the judging of replies, against the scripted transport
// that records every request.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/core/wire_types.h"
#include "backend/protocol/protocol.h"
#include "common/scripted_transport.h"

namespace {

using script::Bytes;
using script::Script;

// The device's side, queued replies for each case; the test reads back every request.
Script &g_script = script::current();

// Builds a 32-byte reply with big-endian words: the code at offset 4, the parameter at 8 and the
// response at 16. All other bytes stay zero, the first four included.
Bytes reply(uint32_t code, uint32_t resp, uint32_t param = 0) {
  Bytes m(32, 0);
  put_be32(&m[4], code);
  put_be32(&m[8], param);
  put_be32(&m[16], resp);
  return m;
}

// Gives each test an empty script and a device wired to the scripted transport, so a call on dev_
// takes its answer from g_script and leaves its request there.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_script refers to one shared script, so replies or requests left by an earlier test would
    // otherwise be counted in this one.
    g_script = Script{};
    dev_.transport = &script::kScriptedTransport;
    dev_.handle = 3;
    // Both records of the last unlock go, the file and the global. The unlock test needs the name
    // free to plant its link, and a zero tick to show that a new one was stored.
    unlink(kUnlockTickPath);
    g_unlockTick = 0;
  }
  ScanDevice dev_{};
};

TEST(ProtocolWire, CommandsCarryMagicCodeAndOnlyTheSettingsLength) {
  for (uint32_t code :
       {e_LockScanner, e_UnlockScanner, e_StartScanJob, e_CancelScanJob, e_GetScanJobSettings,
        e_SetScanJobSettings, e_SetDefaultSetting, e_CheckADFStatus, e_SetJobInformation}) {
    uint8_t m[32];
    // The filler makes a byte that build_command leaves unwritten show up: the zeros expected
    // below must really be stored.
    memset(m, 0xAA, sizeof m);
    build_command(code, m);
    EXPECT_EQ(Bytes(m, m + 4), (Bytes{0x41, 0x53, 0x50, 0x01}));
    EXPECT_EQ(Bytes(m + 4, m + 8), (Bytes{0, 0, uint8_t(code >> 8), uint8_t(code)}));
    Bytes rest(m + 8, m + 32);
    Bytes expected(24, 0);
    // rest begins at offset 8, so index 15 is byte 23, the low byte of the big-endian word at 20
    // to 23.
    if (code == 7) expected[15] = 100;  // data_len at offset 20
    EXPECT_EQ(rest, expected) << "code " << code;
  }
}

TEST(ProtocolWire, WordsAreBigEndianAndHeaderDecodes) {
  // Only the words at offsets 0, 8 and 20 are checked. The 9s, 7s and 8s fill the words between,
  // so a decoder reading at a wrong offset gives a visibly wrong value. Rows are 0x00000102, which
  // is 1 * 256 + 2 = 258.
  const uint8_t header[24] = {0, 0, 0, 15, 9, 9, 9, 9, 0,    0,    1,    2,
                              7, 7, 7, 7,  8, 8, 8, 8, 0x00, 0x01, 0x02, 0x03};
  ScanDataHeader h = decode_scan_data_header(header);
  EXPECT_EQ(h.dataType, uint32_t{e_JPEG});
  EXPECT_EQ(h.rows, 258u);
  EXPECT_EQ(h.pixels_per_row_padded, 0x010203u);
  uint8_t word[4];
  put_be32(word, 0x11223344u);
  EXPECT_EQ(Bytes(word, word + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(get_be32(word), 0x11223344u);
}

TEST(ProtocolWire, JobInformationCutsNamesAndStoresLocalTimeLittleEndian) {
  const std::string host64(64, 'h');
  const std::string user40(40, 'u');
  uint8_t block[100];
  // A 64-character host fills its field with no terminator, and the 40-character user is cut to
  // the 32 bytes before offset 96. The time is stored low byte first, unlike the words of a
  // command.
  encode_job_information(make_job_information(host64.c_str(), user40.c_str(), 0x01020304u), block);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 64), host64);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block + 64), 32), user40.substr(0, 32));
  EXPECT_EQ(Bytes(block + 96, block + 100), (Bytes{0x04, 0x03, 0x02, 0x01}));

  encode_job_information(make_job_information("ab", "UN", 7), block);
  EXPECT_EQ(Bytes(block, block + 3), (Bytes{'a', 'b', 0}));
  EXPECT_EQ(Bytes(block + 64, block + 67), (Bytes{'U', 'N', 0}));
  // The block still held 'u' in these bytes from the first encoding, so zeros here show that the
  // encoder clears the rest of a short name's field.
  EXPECT_EQ(Bytes(block + 66, block + 96), Bytes(30, 0));
}

TEST(ProtocolTables, LockAnswersAndAbortReasons) {
  struct Case {
    int answer;
    SANE_Status first_lock;
    SANE_Status job_information;
  } cases[] = {
      {0, SANE_STATUS_GOOD, SANE_STATUS_GOOD},
      {1, SANE_STATUS_INVAL, SANE_STATUS_INVAL},
      {2, SANE_STATUS_DEVICE_BUSY, SANE_STATUS_DEVICE_BUSY},
      {3, SANE_STATUS_INVAL, SANE_STATUS_INVAL},
      {4, SANE_STATUS_INVAL, SANE_STATUS_INVAL},
      {5, SANE_STATUS_NO_DOCS, SANE_STATUS_NO_DOCS},
      {6, SANE_STATUS_JAMMED, SANE_STATUS_JAMMED},
      {7, SANE_STATUS_JAMMED, SANE_STATUS_JAMMED},
      {8, SANE_STATUS_COVER_OPEN, SANE_STATUS_COVER_OPEN},
      {9, SANE_STATUS_INVAL, SANE_STATUS_INVAL},
      {33, SANE_STATUS_GOOD, SANE_STATUS_INVAL},
      {-1, SANE_STATUS_INVAL, SANE_STATUS_INVAL},
  };
  // The second argument picks the column: 0 for the first lock, 1 for the job information. Only
  // answer 33 differs, good for the first and invalid for the second.
  for (const Case &c : cases) {
    EXPECT_EQ(lock_answer_status(c.answer, 0), c.first_lock) << c.answer;
    EXPECT_EQ(lock_answer_status(c.answer, 1), c.job_information) << c.answer;
  }
  struct Abort {
    uint32_t reason;
    SANE_Status status;
  } aborts[] = {{0, SANE_STATUS_CANCELLED},
                {2, SANE_STATUS_CANCELLED},
                {4, SANE_STATUS_INVAL},
                {5, SANE_STATUS_NO_DOCS},
                {6, SANE_STATUS_JAMMED},
                {7, SANE_STATUS_JAMMED},
                {8, SANE_STATUS_COVER_OPEN},
                {9, SANE_STATUS_CANCELLED},
                {0xffffffffu, SANE_STATUS_CANCELLED}};
  // Reasons without a status of their own, such as 9, come out as cancelled, whereas lock answer 9
  // is invalid.
  for (const Abort &a : aborts) EXPECT_EQ(abort_reason_status(a.reason), a.status) << a.reason;
}

TEST_F(ProtocolTest, RepliesAreJudgedByTheirCode) {
  struct Case {
    uint32_t command;
    uint32_t reply_code;
    uint32_t resp;
    int expected;
  } cases[] = {
      {e_LockScanner, e_LockScanner, 33, 33},
      {e_LockScanner, e_CancelScanJob, 0, 2},
      {e_LockScanner, e_CancelScanJob, 7, 2},
      {e_LockScanner, 9, 0, 1},
      {e_UnlockScanner, 5, 0, 1},
      {e_StartScanJob, 4, 0, 1},
      {e_GetScanJobSettings, 0, 0, 1},
      {e_SetDefaultSetting, 3, 0, 1},
      {e_StartScanJob, e_StartScanJob, 6, 6},
  };
  // A reply with the command's own code hands back its response word, as with 33 and 6. A lock
  // answered with the cancel code gives 2 whatever the response says, and the other mismatches
  // give 1 even when the response is 0.
  for (const Case &c : cases) {
    g_script = Script{};
    g_script.replies.push_back(reply(c.reply_code, c.resp));
    EXPECT_EQ(sendMessageAndReturn(&dev_, c.command), c.expected)
        << c.command << "/" << c.reply_code;
    // One request per call, also after a mismatched reply: nothing is sent again.
    ASSERT_EQ(g_script.requests.size(), 1u);
    EXPECT_EQ(g_script.requests[0].command.size(), 32u);
    EXPECT_EQ(g_script.requests[0].reply_length, 32u);
  }
  g_script = Script{};
  g_script.fail = true;
  EXPECT_EQ(sendMessageAndReturn(&dev_, e_LockScanner), 1);
}

TEST_F(ProtocolTest, JobInformationIsTwoWritesThenARead) {
  // POSIX zone offsets count west of Greenwich, so this is eight hours ahead of UTC. A fixed zone
  // without daylight saving lets the test compute the expected local time itself.
  setenv("TZ", "CST-8", 1);
  tzset();
  g_script.replies.push_back(reply(0x99, 2));  // its code is not compared
  // The clock may move on during the call, so the stored time is checked against a range, not one
  // value.
  const time_t before = time(nullptr);
  EXPECT_EQ(cmdSetJobInformation(&dev_), 2);
  const time_t after = time(nullptr);
  ASSERT_EQ(g_script.requests.size(), 3u);
  EXPECT_EQ(g_script.requests[0].command.size(), 32u);
  EXPECT_EQ(get_be32(&g_script.requests[0].command[4]), e_SetJobInformation);
  EXPECT_EQ(g_script.requests[0].reply_length, 0u);
  ASSERT_EQ(g_script.requests[1].command.size(), 100u);
  EXPECT_EQ(g_script.requests[1].reply_length, 0u);
  EXPECT_TRUE(g_script.requests[2].command.empty());
  EXPECT_EQ(g_script.requests[2].reply_length, 32u);
  // The time follows 64 bytes of host and 32 of user. Joining it byte by byte keeps the check
  // independent of this machine's byte order.
  const uint8_t *t = &g_script.requests[1].command[96];
  const uint32_t scan_time =
      uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
  EXPECT_GE(scan_time, static_cast<uint32_t>(before + 8 * 3600));
  EXPECT_LE(scan_time, static_cast<uint32_t>(after + 8 * 3600));
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_EQ(strncmp(reinterpret_cast<const char *>(g_script.requests[1].command.data()), host, 64),
            0);
  unsetenv("TZ");
  tzset();

  g_script = Script{};
  g_script.fail = true;
  EXPECT_EQ(cmdSetJobInformation(&dev_), 1);
}

TEST_F(ProtocolTest, SettingsGoOutAsOneWriteAndComeInAsABlock) {
  ScanJobSettings settings;
  // Each byte equals its index, 0 to 99, so a shifted or swapped byte in the sent block is
  // noticed.
  for (size_t i = 0; i < sizeof settings.bytes; ++i) settings.bytes[i] = static_cast<uint8_t>(i);
  g_script.replies.push_back(reply(0x55, 0));  // its code is not compared
  EXPECT_EQ(dev_set_scan_job_settings(&dev_, &settings), 0);
  ASSERT_EQ(g_script.requests.size(), 1u);
  // 32 bytes of command and 100 of settings, in a single write.
  ASSERT_EQ(g_script.requests[0].command.size(), 132u);
  EXPECT_EQ(get_be32(&g_script.requests[0].command[4]), 7u);
  EXPECT_EQ(get_be32(&g_script.requests[0].command[20]), 100u);
  EXPECT_EQ(Bytes(g_script.requests[0].command.begin() + 32, g_script.requests[0].command.end()),
            Bytes(settings.bytes, settings.bytes + 100));
  g_script.replies.push_back(reply(7, 3));
  EXPECT_NE(dev_set_scan_job_settings(&dev_, &settings), 0);

  g_script = Script{};
  Bytes block(100, 0);
  put_be32(&block[kSettingsMaxRight], 850);
  g_script.replies.push_back(reply(6, 0));
  // Replies are used in order: the first answers the command, the second is the settings block
  // read after it.
  g_script.replies.push_back(block);
  ScanJobSettings got{};
  EXPECT_EQ(dev_get_scan_job_settings(&dev_, &got), 0);
  EXPECT_EQ(settings_get(got, kSettingsMaxRight), 850u);
  ASSERT_EQ(g_script.requests.size(), 2u);
  EXPECT_EQ(g_script.requests[1].reply_length, 100u);

  g_script = Script{};
  g_script.replies.push_back(reply(6, 1));
  EXPECT_NE(dev_get_scan_job_settings(&dev_, &got), 0);
  EXPECT_EQ(g_script.requests.size(), 1u);  // no block read after a refusal
}

TEST_F(ProtocolTest, FeederStatusOutcomes) {
  struct Case {
    Bytes answer;
    bool fail;
    int expected;
  } cases[] = {
      {reply(15, 0, 1), false, kAdfPaperPresent}, {reply(15, 0, 0), false, kAdfNoPaper},
      {reply(15, 0, 2), false, kAdfNoPaper},      {reply(15, 3, 1), false, kAdfNoFeeder},
      {reply(14, 0, 1), false, kAdfNoAnswer},     {reply(15, 0, 1), true, kAdfNoAnswer},
  };
  // The parameter counts only when the code matches and the response is 0: then 1 means paper,
  // while 0 and 2 mean none. Response 3 means no feeder even with parameter 1. In the last case a
  // good reply is queued, but the transport failure decides.
  for (const Case &c : cases) {
    g_script = Script{};
    g_script.replies.push_back(c.answer);
    g_script.fail = c.fail;
    EXPECT_EQ(dev_check_adfstatus(&dev_), c.expected);
    ASSERT_EQ(g_script.requests.size(), 1u);
    EXPECT_EQ(get_be32(&g_script.requests[0].command[4]), 15u);
  }
}

TEST_F(ProtocolTest, UnlockRecordsTheTickEvenWhenItFailsAndNeverFollowsALink) {
  // A planted link must not redirect the write.
  const char *victim = "/tmp/protocol_test_victim";
  {
    int fd = open(victim, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
  }
  ASSERT_EQ(symlink(victim, kUnlockTickPath), 0);
  // The unlock command fails in the transport, so the call returns 1, yet the tick must still
  // reach both the global and the file.
  g_script.fail = true;
  const time_t before = time(nullptr);
  EXPECT_EQ(dev_unlock_scan(&dev_), 1);
  EXPECT_GE(g_unlockTick, static_cast<int64_t>(before));

  struct stat st;
  // lstat looks at the name itself. stat would follow a link left in place and report the victim,
  // which is a regular file too.
  ASSERT_EQ(lstat(kUnlockTickPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8);
  int64_t stored = 0;
  int fd = open(kUnlockTickPath, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(read(fd, &stored, sizeof stored), 8);
  close(fd);
  EXPECT_EQ(stored, g_unlockTick);
  ASSERT_EQ(stat(victim, &st), 0);
  // Still the four bytes of "keep": a tick written through the link would have made it eight.
  EXPECT_EQ(st.st_size, 4);
  unlink(victim);
}

}  // namespace
