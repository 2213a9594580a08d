// The MAC key: built-in values, replaced by a root-only setting file when one exists.
//
// File format, one setting a line ('#' starts a comment), numbers decimal or 0x-hex:
//   MAA_A = 0x0412        MAA constants (16 bits each)
//   KEY_PPPP = 0x5A3C96E1 fixed key words (32 bits each): KEY_PPPP, KEY_MPMP, KEY_ACKNAK
//   JK_SEED_J = 0x6B1D    seeds of the J/K combination (16 bits each): JK_SEED_J, JK_SEED_K
// Values are never printed: they are the link's secret.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mod_cmn/ptdiag.h"
#include "mod_prot/pktcmn.h"
#include "paths.h"

static_assert(std::string_view(PT_MAC_KEY_FILE).starts_with(PATH_CONF_DIR), "the key lives with the other settings");

// Used when no key file exists. It is also the base that a file's lines override, so a file may
// set only some fields.
const PT_MAC_KEY_T g_strDefaultMACKey = {
    0x0412, 0x2081, 0xF7DE, 0xBDF7,        // A, B (sparse or-masks), C, D (dense and-masks)
    0x5A3C96E1u, 0xC3A5710Fu, 0x2D4B8E77u,  // fixed key words
    0x6B1D, 0x94E3,                         // J/K seeds
};
// Starts as the defaults, so the key holds values before any file is loaded.
PT_MAC_KEY_T g_strMACKey = g_strDefaultMACKey;
const char* g_pszMACKeyFile = PT_MAC_KEY_FILE;

namespace {

constexpr size_t kMaxKeyFileSize = 4096;

void semTake(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

// Takes the semaphore only once the unit is initialised. ptPktCmnInitialize loads the key before
// sem_init, when there is no semaphore to take.
void storeKey(const PT_MAC_KEY_T& key) {
  bool locked = g_blPktCmnInited;
  if (locked) semTake(&g_tMACSema);
  g_strMACKey = key;
  if (locked) sem_post(&g_tMACSema);
}

std::string trim(const std::string& s) {
  // Strips spaces, tabs and carriage returns, so lines ending in CR LF parse. A blank line becomes
  // empty.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parseNumber(const std::string& text, unsigned long ulMax, unsigned long* pulValue) {
  // Signs are refused because strtoul would accept "-1" as a huge value. Base 0 takes decimal,
  // 0x-hex, and octal for a leading 0. Trailing characters or a value above ulMax fail; for
  // example, "0x1FFFF" fails the 16-bit check.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > ulMax) return false;
  *pulValue = value;
  return true;
}

// Applies one NAME = VALUE line; false with a reason when it is not acceptable.
bool applySetting(const std::string& name, const std::string& value, PT_MAC_KEY_T* key, const char** reason) {
  struct Field16 {
    const char* name;
    unsigned short PT_MAC_KEY_T::*field;
  };
  struct Field32 {
    const char* name;
    uint32_t PT_MAC_KEY_T::*field;
  };
  static const Field16 k16[] = {{"MAA_A", &PT_MAC_KEY_T::usA},         {"MAA_B", &PT_MAC_KEY_T::usB},
                                {"MAA_C", &PT_MAC_KEY_T::usC},         {"MAA_D", &PT_MAC_KEY_T::usD},
                                {"JK_SEED_J", &PT_MAC_KEY_T::usJSeed}, {"JK_SEED_K", &PT_MAC_KEY_T::usKSeed}};
  static const Field32 k32[] = {{"KEY_PPPP", &PT_MAC_KEY_T::ulKeyPPPP},
                                {"KEY_MPMP", &PT_MAC_KEY_T::ulKeyMPMP},
                                {"KEY_ACKNAK", &PT_MAC_KEY_T::ulKeyAckNak}};
  unsigned long v;
  // Names must match exactly, case included. A name given twice keeps its last value.
  for (const Field16& f : k16) {
    if (name != f.name) continue;
    if (!parseNumber(value, 0xFFFF, &v)) {
      *reason = "value is not a 16-bit number";
      return false;
    }
    key->*f.field = static_cast<unsigned short>(v);
    return true;
  }
  for (const Field32& f : k32) {
    if (name != f.name) continue;
    if (!parseNumber(value, 0xFFFFFFFFul, &v)) {
      *reason = "value is not a 32-bit number";
      return false;
    }
    key->*f.field = static_cast<uint32_t>(v);
    return true;
  }
  *reason = "unknown setting name";
  return false;
}

}  // namespace

void ptPktCmnUseDefaultMACKey() { storeKey(g_strDefaultMACKey); }

int ptPktCmnLoadMACKeyFile(const char* pszPath) {
  if (pszPath == nullptr) return -1;
  // With O_NOFOLLOW, a symbolic link as the final path part makes the open fail, and that counts
  // as an error rather than a missing file.
  int fd = open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file falls back to the defaults. Any other open failure returns -1 and leaves
    // the current key as it was.
    if (errno == ENOENT) {
      storeKey(g_strDefaultMACKey);
      return 0;
    }
    ptDiagReport("cannot read the MAC key file %s: %s", pszPath, strerror(errno));
    return -1;
  }

  struct stat st;
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0)
    refusal = "it cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refusal = "it is not a regular file";
  else if (st.st_uid != geteuid())
    refusal = "it is not owned by the user running the link";
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refusal = "it is open to group or others; make it root-only (chmod 600)";
  else if (static_cast<size_t>(st.st_size) > kMaxKeyFileSize)
    refusal = "it is too large";
  if (refusal != nullptr) {
    ptDiagReport("refusing the MAC key file %s (mode %04o): %s", pszPath, static_cast<unsigned>(st.st_mode & 07777),
                 refusal);
    close(fd);
    return -1;
  }

  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxKeyFileSize) text.append(buf, n);
  // A read error after part of the file is read still refuses the whole file.
  int readErr = n < 0 ? errno : 0;
  close(fd);
  if (readErr != 0) {
    ptDiagReport("cannot read the MAC key file %s: %s", pszPath, strerror(readErr));
    return -1;
  }

  // Parsed into a local copy that is stored only when every line is accepted. A single bad line
  // leaves the current key unchanged.
  PT_MAC_KEY_T key = g_strDefaultMACKey;
  size_t pos = 0;
  int lineNo = 0;
  // The "<=" also handles a last line with no line end. A file ending in a line end gives one
  // empty extra line, which is skipped.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    const char* reason = "expected NAME = VALUE";
    // For example, "MAA_B=12 # note" is cut at '#' and trimmed to the name "MAA_B" and the decimal
    // value "12".
    if (eq == std::string::npos || !applySetting(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &key, &reason)) {
      ptDiagReport("MAC key file %s, line %d: %s", pszPath, lineNo, reason);
      return -1;
    }
  }
  storeKey(key);
  return 0;
}
