/*
 * Checks the conversion between TOML text and the HubConfig value in both directions, without a
 * configuration file. Small helpers unwrap results, and the tests compare whole texts, whole
 * values and exact error messages. Sealing a credential needs a key file, so the fixture supplies
 * a temporary home even though the configuration stays in memory. Serialized text is usually
 * parsed again, so that writer and reader are held to the same format.
 */
#include "core/base/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "core/platform/protect.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::base {
namespace {

// Records a failed parse and returns a default configuration so that the caller can go on. Callers
// pass notes when they need to know whether the text held credentials in clear.
HubConfig parse_ok(std::string_view text, HubConfigReadNotes* notes = nullptr) {
  auto c = parse_hub_config_toml(text, notes);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : HubConfig{};
}

// Returns "ok" for text that parses, which matches no expected message, so a broken file that is
// wrongly accepted shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
  auto c = parse_hub_config_toml(text);
  return c ? "ok" : c.error().text();
}

// A failure gives an empty string, which the caller's own comparison then reports as well.
std::string serialize_ok(const HubConfig& c) {
  auto text = serialize_hub_config(c);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : std::string();
}

// Seals a value the way the serializer does. Comparing the two works only because equal clear text
// under the same key gives an equal blob.
std::string sealed(std::string_view plain) {
  auto s = platform::protect(plain);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? *s : std::string();
}

// The search goes on after the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Credentials are sealed under the temp home's key; they never reach the text in clear.
class ConfigText : public ::testing::Test {
 protected:
  hub::testing::TempHome home_;
};

// Gives nearly every field a value other than its default, so a key that is dropped or swapped
// shows in the golden text. Sections set by braces depend on the declaration order of their
// members.
HubConfig full_config() {
  HubConfig c;
  c.hub = {"0123456789abcdef0123456789abcdef",
           "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
           "234567",
           true,
           false,
           "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
           false,
           "ternvale"};
  PrinterEntry label;
  label.device_id = "usb:0a5f:0164:ZD1";
  // Quotes and a backslash, so that the writer has to escape and the reader has to undo it.
  label.name = "Label \"ZD\" 4\\in";
  label.model = "ZD421";
  label.connection = "usb";
  label.address = "0a5f:0164:ZD1";
  label.is_default = true;
  // 2.36 has no exact float form. Widened to double it prints as 2.359999895095825, which is what
  // the golden text holds and what reads back as the same float.
  label.paper = PaperSize{2.36f, 1.0f, "manual"};
  PrinterEntry office;
  // This printer leaves model and paper unset; the golden text must then have neither key, not an
  // empty one.
  office.device_id = "spooler:Office";
  office.name = "办公室打印机";
  office.connection = "spooler";
  office.address = "Office";
  office.is_default_document = true;
  office.kind = "document";
  c.printers = {label, office};
  // The baud rate, family and stop bits are left alone here, yet the golden text lists them:
  // defaults are written out, and only unset optional values are omitted.
  ScaleEntry scale;
  scale.device_id = "scale-ser:/dev/ttyUSB0";
  scale.name = "Bench";
  scale.port = "/dev/ttyUSB0";
  scale.protocol = "toledo_continuous";
  scale.data_bits = 7;
  scale.parity = "even";
  scale.is_default = true;
  scale.unit_hint = "kg";
  c.scales = {scale};
  // The unset optional value between the warehouse and the API base has no line in the golden
  // text.
  c.cloud = {true,         "https://example.supabase.co", Secret("anon-key-123"), "org-1", "wh-1",
             std::nullopt, "https://api.example.com"};
  c.cratescope = {true, "rtsp", "rtsp://10.0.0.5/stream1", "cam-1", 1920, 1080, 25, "", 200, 48,
                  30,   "edge", "http://10.0.0.9:8080"};
  // The quote inside the password checks that the characters of a secret survive sealing and
  // opening as they are.
  c.cratescope_rtsp_secrets = {{"cam-1", "admin", Secret("pa\"ss")}};
  c.vision = {true, 900, 60, false};
  c.vision_rtsp_secrets = {{"vis-1", "", Secret("v-secret")}};
  return c;
}

// The @...@ markers stand where sealed values go, because those depend on the key of the temporary
// home. The table [printers.paper] comes after the plain keys of its printer, since in TOML any
// key below that header would belong to the paper.
constexpr std::string_view kFullText = R"([hub]
token_salt = "0123456789abcdef0123456789abcdef"
token_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
pairing_code = "234567"
setup_done = true
lan_mode = false
hub_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
debug_logging = false
brand = "ternvale"

[[printers]]
device_id = "usb:0a5f:0164:ZD1"
name = "Label \"ZD\" 4\\in"
model = "ZD421"
connection = "usb"
address = "0a5f:0164:ZD1"
is_default = true
is_default_document = false
kind = "label"

[printers.paper]
w_in = 2.359999895095825
h_in = 1.0
source = "manual"

[[printers]]
device_id = "spooler:Office"
name = "办公室打印机"
connection = "spooler"
address = "Office"
is_default = false
is_default_document = true
kind = "document"

[[scales]]
device_id = "scale-ser:/dev/ttyUSB0"
name = "Bench"
port = "/dev/ttyUSB0"
baud = 9600
protocol = "toledo_continuous"
family = "serial"
data_bits = 7
parity = "even"
stop_bits = 1
is_default = true
unit_hint = "kg"

[cloud]
enabled = true
supabase_url = "https://example.supabase.co"
supabase_anon_key = "@CLOUD_KEY@"
organization_id = "org-1"
warehouse_id = "wh-1"
api_base = "https://api.example.com"

[cratescope]
enabled = true
source_type = "rtsp"
device = "rtsp://10.0.0.5/stream1"
camera_id = "cam-1"
width = 1920
height = 1080
fps = 25
segments_dir = ""
disk_cap_gb = 200
ring_hours = 48
segment_seconds = 30
inference_mode = "edge"
inference_endpoint = "http://10.0.0.9:8080"

[[cratescope_rtsp_secrets]]
camera_id = "cam-1"
username = "admin"
password = "@CAM_PASSWORD@"

[vision]
enabled = true
ring_seconds = 900
segment_seconds = 60
dev_sources_enabled = false

[[vision_rtsp_secrets]]
camera_id = "vis-1"
username = ""
password = "@VISION_PASSWORD@"
)";

TEST_F(ConfigText, GoldenSerializationOfAFullConfig) {
  std::string expected(kFullText);
  // Sealing here, in the same home as the serializer below, makes both use one key; a blob stored
  // as a constant could not match.
  replace_all(expected, "@CLOUD_KEY@", sealed("anon-key-123"));
  replace_all(expected, "@CAM_PASSWORD@", sealed("pa\"ss"));
  replace_all(expected, "@VISION_PASSWORD@", sealed("v-secret"));
  const std::string text = serialize_ok(full_config());
  EXPECT_EQ(text, expected);
  // The middle entry is the password as it would look in TOML, with its quote escaped. Searching
  // for the unescaped form would miss a leak.
  for (const char* clear : {"anon-key-123", "pa\\\"ss", "v-secret"}) {
    EXPECT_EQ(text.find(clear), std::string::npos) << clear;
  }
  // Same value, same text; and the text reads back as the same value, floats included.
  EXPECT_EQ(serialize_ok(full_config()), text);
  // Text from the serializer holds only sealed credentials, so reading it back must not report any
  // in clear.
  HubConfigReadNotes notes;
  EXPECT_EQ(parse_ok(text, &notes), full_config());
  EXPECT_FALSE(notes.clear_credentials);
}

// Pins the defaults twice, as values and as text, so that changing one is noticed even where
// reader and writer still agree with each other.
TEST_F(ConfigText, EmptyTextIsTheDefaultConfigWrittenWithEmptyListsFirst) {
  const HubConfig c = parse_ok("");
  EXPECT_EQ(c, HubConfig{});
  EXPECT_TRUE(c.hub.debug_logging);
  EXPECT_EQ(c.cratescope.source_type, "uvc");
  EXPECT_EQ(c.cratescope.width, 1280u);
  EXPECT_EQ(c.cratescope.height, 720u);
  EXPECT_EQ(c.cratescope.fps, 30u);
  EXPECT_EQ(c.cratescope.disk_cap_gb, 100u);
  EXPECT_EQ(c.cratescope.ring_hours, 72);
  EXPECT_EQ(c.cratescope.segment_seconds, 60u);
  EXPECT_EQ(c.cratescope.inference_mode, "local");
  EXPECT_EQ(c.vision.ring_seconds, 600);
  EXPECT_EQ(c.vision.segment_seconds, 60u);
  EXPECT_EQ(c.cratescope, default_cratescope_section());
  // Empty printer and scale lists are written as bare keys and so must precede the first header;
  // after one they would belong to that table. Empty credential lists are left out entirely, and
  // an empty cloud key is written as an empty string, not as a blob.
  EXPECT_EQ(serialize_ok(c),
            "printers = []\nscales = []\n\n"
            "[hub]\ntoken_salt = \"\"\npairing_code = \"\"\nsetup_done = false\n"
            "lan_mode = false\nhub_id = \"\"\ndebug_logging = true\n\n"
            "[cloud]\nenabled = false\nsupabase_url = \"\"\nsupabase_anon_key = \"\"\n"
            "organization_id = \"\"\n\n"
            "[cratescope]\nenabled = false\nsource_type = \"uvc\"\ndevice = \"\"\nwidth = 1280\n"
            "height = 720\nfps = 30\nsegments_dir = \"\"\ndisk_cap_gb = 100\nring_hours = 72\n"
            "segment_seconds = 60\ninference_mode = \"local\"\ninference_endpoint = \"\"\n\n"
            "[vision]\nenabled = false\nring_seconds = 600\nsegment_seconds = 60\n"
            "dev_sources_enabled = false\n");
}

TEST_F(ConfigText, ShortFormsReadWithTheirDefaults) {
  // The paper size appears as an inline table and as an array, both without the source. Two
  // printers claim to be the default, one key differs from a known one only in letter case, and
  // the last credential has no username.
  const HubConfig c = parse_ok(R"(
    [hub]
    debug_logging = false
    Enabled = true
    [[printers]]
    device_id = "net:10.0.0.7:9100"
    name = "P"
    connection = "network"
    address = "10.0.0.7:9100"
    [[printers]]
    device_id = "usb:1"
    name = "Q"
    connection = "usb"
    address = "1"
    is_default = true
    paper = { w_in = 4, h_in = 6.0 }
    [[printers]]
    device_id = "usb:2"
    name = "R"
    connection = "usb"
    address = "2"
    is_default = true
    paper = [4.0, 6.0]
    [[scales]]
    device_id = "scale:1"
    name = "S"
    port = ""
    [cratescope]
    camera_id = ""
    ring_hours = -1
    [[vision_rtsp_secrets]]
    camera_id = "v"
    password = "p"
  )");
  EXPECT_FALSE(c.hub.debug_logging);
  ASSERT_EQ(c.printers.size(), 3u);
  // The first printer gives only the four required keys, so all its other fields must show their
  // defaults.
  const PrinterEntry& p = c.printers[0];
  EXPECT_EQ(p.kind, "label");
  EXPECT_FALSE(p.is_default);
  EXPECT_FALSE(p.is_default_document);
  EXPECT_FALSE(p.model);
  EXPECT_FALSE(p.paper);
  // An integer is taken where a float is expected; two defaults read as they are.
  EXPECT_EQ(c.printers[1].paper, (PaperSize{4.0f, 6.0f, "manual"}));
  // An array is read by position: 4.0 and 6.0 fill width and height, and the missing third element
  // takes the default "manual".
  EXPECT_EQ(c.printers[2].paper, (PaperSize{4.0f, 6.0f, "manual"}));
  EXPECT_TRUE(c.printers[1].is_default && c.printers[2].is_default);
  // The text gives an empty port, which equals the default, so only the id and the name need to be
  // set for the comparison.
  ScaleEntry scale_defaults;
  scale_defaults.device_id = "scale:1";
  scale_defaults.name = "S";
  ASSERT_EQ(c.scales.size(), 1u);
  EXPECT_EQ(c.scales[0], scale_defaults);
  EXPECT_EQ(c.scales[0].baud, 9600u);
  EXPECT_EQ(c.scales[0].family, "serial");
  EXPECT_EQ(c.scales[0].data_bits, 8);
  EXPECT_EQ(c.scales[0].parity, "none");
  EXPECT_EQ(c.scales[0].stop_bits, 1);
  // A key that is present but empty is not the same as an absent one: the optional holds an empty
  // string, and the key is written again below.
  EXPECT_EQ(c.cratescope.camera_id, std::optional<std::string>(""));
  // The ring length is signed and its range is not checked by the parser, so -1 comes through as
  // it is.
  EXPECT_EQ(c.cratescope.ring_hours, -1);
  ASSERT_EQ(c.vision_rtsp_secrets.size(), 1u);
  EXPECT_EQ(c.vision_rtsp_secrets[0].username, "");

  const std::string text = serialize_ok(c);
  EXPECT_EQ(text.find("Enabled"), std::string::npos);  // other letter case: not the model's
  EXPECT_NE(text.find("camera_id = \"\"\n"), std::string::npos);
  // Only the vision list has an entry, so the other credential list must leave no trace in the
  // text.
  EXPECT_EQ(text.find("cratescope_rtsp_secrets"), std::string::npos);
  // One vision credential: the file ends with it.
  const std::string tail = "[[vision_rtsp_secrets]]\ncamera_id = \"v\"\nusername = \"\"\n";
  ASSERT_NE(text.find(tail), std::string::npos);
  // What follows the username must be the password line alone. The check that the first line break
  // is also the last character proves that nothing comes after it.
  const std::string rest = text.substr(text.find(tail) + tail.size());
  ASSERT_TRUE(rest.starts_with("password = \"") && rest.ends_with("\"\n")) << rest;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1);
  // The opening part, password = ", takes 12 characters, and the closing quote with its line break
  // takes 2. Starting at 12 and taking size minus 14 therefore leaves just the blob.
  EXPECT_TRUE(platform::is_protected(rest.substr(12, rest.size() - 14)));
  EXPECT_EQ(parse_ok(text), c);
}

// A date-time where a section belongs acts like an empty table. Both sections here have defaults
// for all their fields, so the result is a plain default configuration, for a full date-time and
// for a bare date.
TEST_F(ConfigText, DateTimeForASectionIsTheDefaultSection) {
  const HubConfig c = parse_ok("hub = 1979-05-27T07:32:00Z\ncloud = 1979-05-27\n");
  EXPECT_EQ(c, HubConfig{});
}

TEST_F(ConfigText, BrokenFilesFailWithTheFirstFaultAndNoValue) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Every value in these files contains "Zq9" so the check below can see any echo.
  const Case cases[] = {
      {"[hub]\ntoken_salt = \"Zq9\n",
       "TOML parse error: invalid string: line break or control character at line 2 column 18"},
      {"[hub]\npairing_code = \"Zq9\"\npairing_code = \"Zq9\"\n",
       "TOML parse error: duplicate key at line 3 column 16"},
      {"[cloud]\nsupabase_anon_key = \"Zq9\nenabled = true\n",
       "TOML parse error: invalid string: line break or control character at line 2 column 25"},
      {"[hub]\nsetup_done = \"Zq9\"\n",
       "invalid type: string, expected a boolean at line 2 column 14"},
      {"[cratescope]\nwidth = \"Zq9\"\n", "invalid type: string, expected u32 at line 2 column 9"},
      {"[cratescope]\nwidth = 1.5\n",
       "invalid type: floating point, expected u32 at line 2 column 9"},
      {"hub = \"Zq9\"\n", "invalid type: string, expected struct HubSection at line 1 column 7"},
      {"printers = \"Zq9\"\n", "invalid type: string, expected a sequence at line 1 column 12"},
      {"[[printers]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nconnection = \"Zq9\"\n",
       "missing field `address` at line 1 column 1"},
      {"[[printers]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nconnection = \"Zq9\"\n"
       "address = \"Zq9\"\n[printers.paper]\nw_in = 4.0\n",
       "missing field `h_in` at line 6 column 1"},
      {"[[printers]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nconnection = \"Zq9\"\n"
       "address = \"Zq9\"\npaper = [4.0]\n",
       "invalid length 1, expected struct PaperSize with 3 elements at line 6 column 9"},
      {"printers = [[\"Zq9\", \"Zq9\"]]\n",
       "invalid length 2, expected struct PrinterEntry with 9 elements at line 1 column 13"},
      {"scales = [[\"Zq9\"]]\n",
       "invalid length 1, expected struct ScaleEntry with 11 elements at line 1 column 11"},
      {"cratescope_rtsp_secrets = [[\"Zq9\"]]\n",
       "invalid length 1, expected struct RtspSecretEntry with 3 elements at line 1 column 28"},
      {"scales = [1979-05-27T07:32:00Z]\n", "missing field `device_id` at line 1 column 11"},
      {"printers = [1979-05-27]\n", "missing field `device_id` at line 1 column 13"},
      {"[[printers]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nconnection = \"Zq9\"\n"
       "address = \"Zq9\"\npaper = 07:32:00\n",
       "missing field `w_in` at line 6 column 9"},
      {"vision_rtsp_secrets = [12:00:00]\n", "missing field `camera_id` at line 1 column 24"},
      {"[[cratescope_rtsp_secrets]]\ncamera_id = \"Zq9\"\nusername = \"Zq9\"\n",
       "missing field `password` at line 1 column 1"},
      {"[[cratescope_rtsp_secrets]]\ncamera_id = \"Zq9\"\npassword = 1234\n",
       "invalid type: integer, expected a string at line 3 column 12"},
      {"[[scales]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nport = \"Zq9\"\ndata_bits = 256\n",
       "invalid value: integer out of range, expected u8 at line 5 column 13"},
      {"[[scales]]\ndevice_id = \"Zq9\"\nname = \"Zq9\"\nport = \"Zq9\"\nbaud = -1\n",
       "invalid value: integer out of range, expected u32 at line 5 column 8"},
      {"[cratescope]\ndisk_cap_gb = -1\n",
       "invalid value: integer out of range, expected u64 at line 2 column 15"},
      {"[vision]\nsegment_seconds = 4294967296\n",
       "invalid value: integer out of range, expected u32 at line 2 column 19"},
  };
  // The whole message is compared, so both the wording and the position are part of what callers
  // can rely on.
  for (const Case& c : cases) {
    const std::string error = parse_error(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find("Zq9"), std::string::npos) << error;
    // Numbers and dates from the input must stay out of the message just like strings. None of
    // these fragments can come from the line and column numbers expected above.
    for (const char* number : {"256", "1234", "4294967296", "1.5", "07:32", "1979"}) {
      EXPECT_EQ(error.find(number), std::string::npos) << error;
    }
  }
}

// Files that hold credentials in clear stay readable. The parser only reports them through the
// notes, and it is up to the caller to save the configuration again in sealed form.
TEST_F(ConfigText, ClearTextCredentialsReadUnchangedAndAreReported) {
  HubConfigReadNotes notes;
  const HubConfig c = parse_ok(
      "[cloud]\nsupabase_anon_key = \"old-clear-key\"\n"
      "[[cratescope_rtsp_secrets]]\ncamera_id = \"cam-1\"\npassword = \"clear-pw\"\n",
      &notes);
  EXPECT_TRUE(notes.clear_credentials);
  EXPECT_EQ(c.cloud.supabase_anon_key.reveal(), "old-clear-key");
  EXPECT_EQ(c.cratescope_rtsp_secrets.at(0).password.reveal(), "clear-pw");
  // Written sealed, and read back as the same values.
  const std::string text = serialize_ok(c);
  // Both clear values contain "clear" and none of the keys do, so one search covers them both.
  EXPECT_EQ(text.find("clear"), std::string::npos);
  HubConfigReadNotes again;
  EXPECT_EQ(parse_ok(text, &again), c);
  EXPECT_FALSE(again.clear_credentials);
  // An empty value is no clear credential.
  HubConfigReadNotes empty;
  // Only the notes matter here. Reporting an empty value would make a caller rewrite a file in
  // which there is nothing to seal.
  parse_ok("[cloud]\nsupabase_anon_key = \"\"\n", &empty);
  EXPECT_FALSE(empty.clear_credentials);
}

TEST_F(ConfigText, UnopenableCredentialKeepsItsBlobAndWarnsByIdOnly) {
  // The text is made while the key still exists, so its blobs are valid and only the removal below
  // makes them impossible to open.
  HubConfig c;
  c.cloud.supabase_anon_key = Secret("the-cloud-key");
  c.vision_rtsp_secrets = {{"vision-cam-7", "u", Secret("the-vision-pw")}};
  const std::string text = serialize_ok(c);
  // The key is lost: a new one will be made at the next seal.
  std::filesystem::remove(platform::credential_key_path());

  hub::testing::LogCapture log("config");
  const HubConfig read = parse_ok(text);
  const Secret& pw = read.vision_rtsp_secrets.at(0).password;
  // The two states must stay apart: empty() tells that there is no usable value, while the blob
  // kept beside it lets a later save preserve the stored one.
  EXPECT_TRUE(pw.empty());
  EXPECT_TRUE(platform::is_protected(pw.unopened_blob()));
  EXPECT_TRUE(read.cloud.supabase_anon_key.empty());
  EXPECT_FALSE(read.cloud.supabase_anon_key.unopened_blob().empty());
  const std::string logged = log.text();
  // The warning names the camera by its id, so that the user knows which password to enter again.
  EXPECT_NE(logged.find("warning vision camera vision-cam-7 password"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("warning cloud key"), std::string::npos) << logged;
  // The log must show neither the sealed text nor the clear values, which both begin with "the-".
  EXPECT_EQ(logged.find("sealed:v1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("the-"), std::string::npos) << logged;
  // Writing gives the same blobs back, byte for byte.
  EXPECT_EQ(serialize_ok(read), text);
}

TEST_F(ConfigText, WriterFailures) {
  HubConfig c;
  // TOML integers are signed 64-bit while this field is unsigned, so the upper half of its range
  // cannot be written. 2^63 is the first value that fails and must give an error, not wrap to a
  // negative number.
  c.cratescope.disk_cap_gb = std::uint64_t{1} << 63;
  EXPECT_EQ(serialize_hub_config(c).error(),
            "`cratescope.disk_cap_gb` is outside the TOML integer range");
  // 2^63 - 1, which is 9223372036854775807, is the largest value that can be written, and it must
  // come back unchanged.
  c.cratescope.disk_cap_gb = (std::uint64_t{1} << 63) - 1;
  EXPECT_EQ(parse_ok(serialize_ok(c)), c);

  // A damaged key file (a directory in its place) cannot seal.
  HubConfig secret;
  secret.cloud.supabase_anon_key = Secret("zz-key-value");
  // The configurations serialized above hold no credentials, so nothing has been sealed in this
  // home yet and the key path is still free for a directory.
  std::filesystem::create_directories(platform::credential_key_path());
  auto failed = serialize_hub_config(secret);
  ASSERT_FALSE(failed);
  // Serialization must fail as a whole. Writing the credential in clear or leaving it out would
  // hide the problem from the caller.
  EXPECT_NE(failed.error().find("damaged key file"), std::string::npos) << failed.error();
  // The message passes through to whoever reports the failed save, so it must not quote the
  // credential that could not be sealed.
  EXPECT_EQ(failed.error().find("zz-key"), std::string::npos);
}

}  // namespace
}  // namespace hub::base
