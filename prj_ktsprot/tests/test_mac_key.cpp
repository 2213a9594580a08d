// The MAC key setting file: root-only, both ends read it, built-in values without it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_prot/pktcmn.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

class MacKeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "ktsprot_mac.conf";
    ASSERT_EQ(ptPktCmnInitialize(), 0);
    // The global key is reset before every test so that each comparison with g_strDefaultMACKey
    // starts from the built-in key, even if an earlier test loaded a file.
    ptPktCmnUseDefaultMACKey();
  }
  void TearDown() override {
    // Restoring the built-in key on the way out keeps a key loaded here from leaking into later
    // tests that share the global.
    ptPktCmnUseDefaultMACKey();
    ptPktCmnTerminate();
  }
  // The ofstream temporary is destroyed at the end of its statement, so the text is flushed and
  // closed before chmod runs. The default 0600 gives read and write to the owner only, which is
  // the mode the loader accepts.
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  // Stderr is captured around the call so tests can inspect the loader's messages. EXPECT rather
  // than ASSERT is used so that the capture is always ended.
  std::string load(int expected) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ptPktCmnLoadMACKeyFile(path_.c_str()), expected);
    return testing::internal::GetCapturedStderr();
  }
  TempDir dir_;
  fs::path path_;
};

// Covers every accepted name along with the layouts the parser must tolerate: a full-line comment,
// no spaces around '=', a trailing comment, and a decimal value (4660 is 0x1234).
const char* kFullKey =
    "# link key\n"
    "MAA_A = 0x1111\nMAA_B=0x2222\nMAA_C = 0xF3F3\nMAA_D = 0xEEEE  # dense\n"
    "KEY_PPPP = 0x01020304\nKEY_MPMP = 0x05060708\nKEY_ACKNAK = 0x090A0B0C\n"
    "JK_SEED_J = 4660\nJK_SEED_K = 0x5678\n";

TEST_F(MacKeyFileTest, MissingFileGivesTheBuiltInKey) {
  // Changing usA first shows that a missing file actively restores the built-in key and does not
  // merely leave the fields untouched.
  g_strMACKey.usA = 1;
  EXPECT_EQ(ptPktCmnLoadMACKeyFile(path_.c_str()), 0);
  EXPECT_EQ(memcmp(&g_strMACKey, &g_strDefaultMACKey, sizeof g_strMACKey), 0);
}

TEST_F(MacKeyFileTest, RootOnlyFileIsLoadedAndBothEndsAgree) {
  write(kFullKey);
  EXPECT_EQ(load(0), "");
  EXPECT_EQ(g_strMACKey.usA, 0x1111);
  EXPECT_EQ(g_strMACKey.usD, 0xEEEE);
  EXPECT_EQ(g_strMACKey.ulKeyPPPP, 0x01020304u);
  EXPECT_EQ(g_strMACKey.ulKeyAckNak, 0x090A0B0Cu);
  EXPECT_EQ(g_strMACKey.usJSeed, 4660);
  EXPECT_EQ(g_strMACKey.usKSeed, 0x5678);

  // A packet sealed under the file's key passes at an end with the same file and
  // fails at an end with the built-in key.
  std::vector<unsigned char> pkt(PT_PKT_MAX_LEN, 0);
  ptPktTxSetPktHeader(pkt.data(), 0x21, 0x21, PT_PKT_FLAG_RELIABLE, 10, 5, 0xFFFF);
  ptPktCmnSealPkt(pkt.data(), 0x01020304u);
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 24, 0x01020304u), PT_PKT_VALID);
  // Only the global key changes between the two checks, so the INVALID_MAC result comes from the
  // key swap alone.
  ptPktCmnUseDefaultMACKey();
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 24, 0x01020304u), PT_PKT_INVALID_MAC);
}

TEST_F(MacKeyFileTest, MissingNamesKeepTheirBuiltInValues) {
  write("KEY_MPMP = 99\n");
  load(0);
  // Starting from a copy of the built-in key and changing only ulKeyMPMP lets one whole-struct
  // memcmp show that no other field was touched.
  PT_MAC_KEY_T expected = g_strDefaultMACKey;
  expected.ulKeyMPMP = 99;
  EXPECT_EQ(memcmp(&g_strMACKey, &expected, sizeof expected), 0);
}

TEST_F(MacKeyFileTest, FileOpenToGroupOrOthersIsRefused) {
  // Each mode grants exactly one permission to group or others: group read, others read, group
  // read-write, others write, and group execute.
  for (mode_t mode : {0640, 0604, 0660, 0602, 0610}) {
    write(kFullKey, mode);
    std::string err = load(-1);
    EXPECT_NE(err.find("group or others"), std::string::npos) << err;
    EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
    EXPECT_EQ(memcmp(&g_strMACKey, &g_strDefaultMACKey, sizeof g_strMACKey), 0);
  }
}

TEST_F(MacKeyFileTest, FileOfAnotherOwnerOrASymlinkIsRefused) {
  write(kFullKey);
  // Giving the file to another uid and gid requires the test to run as root.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_NE(load(-1).find("not owned"), std::string::npos);

  // The link target is itself a 0600 file owned by this user, so the refusal can only come from
  // the link. The message must name the link path.
  fs::path real = dir_ / "real.conf";
  std::ofstream(real) << kFullKey;
  chmod(real.c_str(), 0600);
  fs::remove(path_);
  fs::create_symlink(real, path_);
  EXPECT_NE(load(-1).find(path_.string()), std::string::npos);
  EXPECT_EQ(memcmp(&g_strMACKey, &g_strDefaultMACKey, sizeof g_strMACKey), 0);
}

TEST_F(MacKeyFileTest, MalformedLinesAreRefusedWithoutShowingValues) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"MAA_A = 0x1111\nMAA_Q = 0x12\n", "line 2: unknown setting name"},
      {"MAA_C = 0x10000\n", "line 1: value is not a 16-bit number"},
      {"KEY_PPPP = 0x1FFFFFFFF\n", "line 1: value is not a 32-bit number"},
      {"KEY_PPPP = 12ab\n", "line 1: value is not a 32-bit number"},
      {"JK_SEED_J = -3\n", "line 1: value is not a 16-bit number"},
      {"\n\nMAA_B\n", "line 3: expected NAME = VALUE"},
  };
  for (const Case& c : cases) {
    write(c.text);
    std::string err = load(-1);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The error text must never echo a value from the file. The key stays built-in even when a
    // valid line comes before the bad one, so a failed load applies nothing from the file.
    EXPECT_EQ(err.find("0x1111"), std::string::npos) << err;
    EXPECT_EQ(err.find("12ab"), std::string::npos) << err;
    EXPECT_EQ(memcmp(&g_strMACKey, &g_strDefaultMACKey, sizeof g_strMACKey), 0);
  }
}

}  // namespace
