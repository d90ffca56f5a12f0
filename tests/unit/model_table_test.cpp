// The model tables and what the device inquiry learns from a device name.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/model_table.h"
#include "common/test_device.h"

namespace {

using test_device::DevicePtr;
using test_device::front_end_name;
using test_device::FrontEndScope;
using test_device::inquire;

// Pins the row numbers that find_model_index gives for a text, the contents of the model tables,
// and the strings and capability an inquiry derives from a device name. The lookup takes the first
// row whose name occurs anywhere in the text, so the order of the rows is part of its behaviour.
// The inquiry tests feed the model text they get back into the same lookup, which shows how the
// front end's spelling of a model decides the row that is found.
TEST(ModelTable, FirstRowInTableOrderWins) {
  struct Case {
    const char *model_text;
    int row;
  } cases[] = {
      {"ZUH41225", 0},
      {"XELU_ZUH463K8 Pro(libusb:001:004-ZUH463K8 Pro)", 1},
      {"ZUH463K8_Pro", 3},
      {"ZUH463K9 Pro", 2},
      {"R5365", 6},
      {"TV8850", 7},
      {"PW2250", 8},
      {"QTRX8100ADN", 34},
      {"LWT-8044N-series", 46},
      {"LWT-8044N", 46},
      {"kavrel 5501MF", 36},
      {"kavrel_5501MF", -1},
      {"kavrel6601MF", 38},
      {"R_770", 51},
      {"DJ7706S", 50},
      {"Scanner", -1},
      {"", -1},
      {"qtrx8100adn", -1},  // case-sensitive
  };
  for (const Case &c : cases) EXPECT_EQ(find_model_index(c.model_text), c.row) << c.model_text;
  // A null text is answered like an unmatched one.
  EXPECT_EQ(find_model_index(nullptr), -1);
}

TEST(ModelTable, RowsTypesAndSyslogIdentities) {
  EXPECT_STREQ(printerInfoMap[0].model, "ZUH41225");
  EXPECT_STREQ(printerInfoMap[51].model, "R_770");
  int secure_rows = 0;
  std::vector<int> shadowed;
  for (int row = 0; row < kModelRowCount; ++row) {
    const PrinterModelInfo &info = printerInfoMap[row];
    // The type alone makes a row secure; rows 6 to 8 carry 92, 93 and 94, and they alone may have
    // syslog identities.
    const bool secure = info.model_type >= kSecureModelType;
    secure_rows += secure;
    EXPECT_EQ(secure, row >= 6 && row <= 8) << row;
    EXPECT_STREQ(info.syslog_ident, secure ? "kibrel" : "") << row;
    EXPECT_STREQ(info.syslog_ident_clear, secure ? "kibrel-clear" : "") << row;
    // Every row can be found by its own name only when no earlier row's name is inside it;
    // otherwise the first such earlier row is found.
    int first_inside = -1;
    // Stops at the first earlier row whose name is part of this one, since that is the row the
    // lookup reaches first.
    for (int earlier = 0; earlier < row && first_inside < 0; ++earlier)
      if (strstr(info.model, printerInfoMap[earlier].model) != nullptr) first_inside = earlier;
    const int found = find_model_index(info.model);
    EXPECT_EQ(found, first_inside < 0 ? row : first_inside) << info.model;
    if (first_inside >= 0) shadowed.push_back(row);
  }
  EXPECT_EQ(secure_rows, 3);
  // Inserting or reordering rows can hide another one; it would then turn up in this list.
  EXPECT_EQ(shadowed, std::vector<int>{47}) << "the one row shadowed by an earlier one";
  EXPECT_EQ(printerInfoMap[6].model_type, 92);
  EXPECT_EQ(printerInfoMap[7].model_type, 93);
  EXPECT_EQ(printerInfoMap[8].model_type, 94);
  EXPECT_EQ(printerInfoMap[12].model_type, 4);
  EXPECT_EQ(printerInfoMap[19].model_type, 4);
  EXPECT_EQ(printerInfoMap[25].model_type, 4);
  // The one row shadowed by an earlier one.
  EXPECT_EQ(find_model_index("LWT-8044N-series"), 46);
  EXPECT_STREQ(supported_series[3], "QTRX7707ADN");
  // The count leaves out the closing null pointer, so a walk over the list can end at either.
  EXPECT_EQ(supported_series[kSupportedSeriesCount], nullptr);
  EXPECT_STREQ(duplex_series[10], "WS7510DN");
  EXPECT_STREQ(flatbed_series[10], "ZUH463K8 Pro");
}

TEST(DeviceInquiry, ModelCapabilityAndRowFromTheName) {
  // The model is what follows the first hyphen: "libusb:002:009-TV8850-plus" gives "TV8850-plus".
  // Spaces in it become underscores. XSane gets vendor and model apart, the other front ends here
  // get one text with the device name in parentheses.
  struct Case {
    int32_t front_end;
    const char *name;
    const char *vendor, *model, *type;
    int source_cap;
    int row;
  } cases[] = {
      {FRONT_END_SIMPLE_SCAN, "libusb:001:004-QTRX8100ADN", "",
       "XELU_QTRX8100ADN(libusb:001:004-QTRX8100ADN)", "", 2, 34},
      {FRONT_END_XSANE, "libusb:001:004-QTRX8100ADN", "XELU", "QTRX8100ADN", " ", 2, 34},
      {FRONT_END_OTHERS, "tcp 192.168.1.20 9200-LWT-8044N", "",
       "XELU_LWT-8044N(tcp 192.168.1.20 9200-LWT-8044N)", "", 0, 46},
      {FRONT_END_XSANE, "libusb:001:004-kavrel 5501MF", "XELU", "kavrel_5501MF", " ", 1, -1},
      {FRONT_END_EFILEAPP, "libusb:001:004-kavrel 5501MF", "",
       "XELU_kavrel_5501MF(libusb:001:004-kavrel 5501MF)", "", 1, 36},
      {FRONT_END_XSANE, "libusb:001:004-ZUH463K8 Pro", "XELU", "ZUH463K8_Pro", " ", 1, 3},
      {FRONT_END_SIMPLE_SCAN, "libusb:001:004-ZUH463K8 Pro", "",
       "XELU_ZUH463K8_Pro(libusb:001:004-ZUH463K8 Pro)", "", 1, 1},
      {FRONT_END_XSANE, "libusb:002:009-TV8850-plus", "XELU", "TV8850-plus", " ", 2, 7},
      {FRONT_END_XSANE, "tcp 10.0.0.1 9200-R7070DN", "XELU", "R7070DN", " ", 0, 48},
      {FRONT_END_XSANE, "tcp 10.0.0.1 9200-", "XELU", "", " ", 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(front_end_name(c.front_end)) + " " + c.name);
    // Set before the inquiry, because the strings it builds depend on the front end.
    FrontEndScope scope(c.front_end, false);
    DevicePtr dev = inquire(c.name);
    EXPECT_STREQ(dev->sane.name, c.name);
    EXPECT_STREQ(dev->sane.vendor, c.vendor);
    EXPECT_STREQ(dev->sane.model, c.model);
    EXPECT_STREQ(dev->sane.type, c.type);
    EXPECT_EQ(dev->source_cap, c.source_cap);
    // The spelling matters: under XSane "kavrel_5501MF" matches no row, while the longer text
    // still holds "kavrel 5501MF" in its parentheses and finds row 36. In the same way ZUH463K8
    // Pro gives row 3 or row 1.
    EXPECT_EQ(find_model_index(dev->sane.model), c.row);
  }
}

TEST(DeviceInquiry, LongNamesAreCutTo127Characters) {
  // 226 characters. The uncut model text would have 444: 5 for "XELU_", 211 for the model, 226 for
  // the name and two parentheses.
  const std::string name = "libusb:001:004-QTRX7700ADN" + std::string(200, 'x');
  {
    FrontEndScope scope(FRONT_END_OTHERS, false);
    DevicePtr dev = inquire(name.c_str());
    // Only the model is cut; the name stays whole, as the device is known by it.
    EXPECT_STREQ(dev->sane.name, name.c_str());
    const std::string model = dev->sane.model;
    EXPECT_EQ(model.size(), 127u);
    EXPECT_EQ(model.back(), 'x');  // the closing parenthesis is lost
    // rfind from position 0 is a test for the beginning of the text.
    EXPECT_EQ(model.rfind("XELU_QTRX7700ADN", 0), 0u);
    EXPECT_EQ(dev->source_cap, 1);
  }
  {
    FrontEndScope scope(FRONT_END_XSANE, false);
    DevicePtr dev = inquire(name.c_str());
    EXPECT_EQ(strlen(dev->sane.model), 127u);
    // The cut takes only trailing x's, so the row's name at the front is still found.
    EXPECT_EQ(find_model_index(dev->sane.model), 33);
  }
}

TEST(DeviceInquiry, NamesWithoutModelAreLookedUp) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  // No USB device has this address: the fallback model.
  DevicePtr usb = inquire("libusb:999:999");
  // The fallback "Scanner" contains no row's name, hence the -1 below.
  EXPECT_STREQ(usb->sane.model, "XELU_Scanner(libusb:999:999)");
  EXPECT_EQ(usb->source_cap, 1);
  EXPECT_EQ(find_model_index(usb->sane.model), -1);
  // Discovery on a host whose only interface is loopback finds nothing: an empty model.
  DevicePtr net = inquire("tcp 127.0.0.2");
  EXPECT_STREQ(net->sane.model, "XELU_(tcp 127.0.0.2)");
  EXPECT_EQ(net->source_cap, 1);
}

}  // namespace
