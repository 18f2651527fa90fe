/*
 * Gathers device facts from ioctl calls, /proc and statfs, builds identity texts from them, and
 * adds small calculations for ranges, bitmaps and hashes. The identity path runs from getLocalMac
 * through encodeDeviceID and encryptMac to the cipher and the Base64 encoder. Most helpers keep no
 * state; the CPU sampler holds its previous counters under a lock and publishes the latest usage
 * in an atomic, so readers need no lock.
 */
#include "p2p/p2pservice/base/P2PCommon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PBase64.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "publiclib/Mutex.h"

const char* const kLanInterfaceName = "br-lan";

// The limits are inclusive and tested upwards: exactly 2 MiB gives 32, one byte more gives 64.
// Past 200 MiB the count jumps from 128 straight to 512. Zero and negative sizes give 32.
int CalcBlockPiceNum(int64_t fileSize) {
  if (fileSize <= 0x200000) return 32;
  if (fileSize <= 0x1400000) return 64;
  if (fileSize <= 0xC800000) return 128;
  if (fileSize <= 524288000) return 512;
  if (fileSize <= 0x40000000) return 1024;
  if (fileSize <= 0xFD000000LL) return 2048;
  return 4096;
}

// Looks for the IPv4 address of the interface kLanInterfaceName among at most 12 records. On
// failure ip is left untouched, which getLocalMac relies on for its empty answer.
int getLocalIP(std::string& ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct ifreq records[12];
  struct ifconf conf;
  memset(records, 0, sizeof(records));
  conf.ifc_len = sizeof(records);
  conf.ifc_req = records;
  int rc = ioctl(fd, SIOCGIFCONF, &conf);
  close(fd);
  if (rc != 0) return -1;
  // The kernel sets ifc_len to the bytes it filled in, so this is the number of records returned.
  const int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < count && i < 12; ++i) {
    if (records[i].ifr_addr.sa_family != AF_INET) continue;
    char text[32];
    const struct sockaddr_in* addr =
        reinterpret_cast<const struct sockaddr_in*>(&records[i].ifr_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) continue;
    if (strcmp(text, "127.0.0.1") == 0) continue;
    // An interface name may fill all IFNAMSIZ bytes without a zero, so the copy has one byte more
    // for it.
    char name[IFNAMSIZ + 1];
    memcpy(name, records[i].ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    if (strcmp(name, kLanInterfaceName) == 0) {
      ip = text;
      return 0;
    }
  }
  return -1;
}

std::string getLocalMac() {
  std::string current = GlobalInfo::MacAddress;
  // "0" marks an address not set yet. The value found below is not stored back, so the kernel is
  // asked again on each call until it is set.
  if (current != "0") return current;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string();
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  strncpy(req.ifr_name, kLanInterfaceName, IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  close(fd);
  if (rc != 0) {
    // Without a hardware address the LAN IPv4 text serves instead, or an empty string when that is
    // missing too.
    std::string ip;
    getLocalIP(ip);
    return ip;
  }
  // Unsigned bytes keep values from 0x80 up at two hex digits; six of them make 12 characters and
  // the zero fills text.
  const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char text[13];
  snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", hw[0], hw[1], hw[2], hw[3], hw[4],
           hw[5]);
  return text;
}

std::string getLocalNodeId() { return "0"; }

std::string getRealIfName() { return std::string(); }

std::string combIPAndPort(const char* ip, unsigned port) {
  // A full dotted quad, the colon and a five-digit port need 21 characters; longer input is cut,
  // not overrun.
  char text[30];
  snprintf(text, sizeof(text), "%s:%d", ip != nullptr ? ip : "", static_cast<int>(port));
  return text;
}

std::string NetOrderIPText(uint32_t address) {
  char text[16];
  // The first octet is the least significant byte: 0x04030201 prints its 01 first.
  snprintf(text, sizeof(text), "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu,
           (address >> 16) & 0xFFu, address >> 24);
  return text;
}

int getLocalTime(struct tm* out) {
  if (out == nullptr) return kP2PCommonNullArgument;
  time_t now = time(nullptr);
  // Filled in a local first, so the caller's struct is unchanged when the conversion fails.
  struct tm value;
  if (localtime_r(&now, &value) == nullptr) return 1;
  *out = value;
  return 0;
}

int getAppMemory(double& mib) {
  static const long pageSize = sysconf(_SC_PAGESIZE);
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kP2PCommonOpenFailed;
  char text[32];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return kP2PCommonReadFailed;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (sscanf(text, "%llu %llu", &size, &resident) != 2) return kP2PCommonReadFailed;
  // The second field counts resident pages: 2560 pages of 4096 bytes give 10 MiB.
  mib = static_cast<double>(resident) * static_cast<double>(pageSize) / 1048576.0;
  return 0;
}

int ParseMemInfo(const char* text, MemInfo* info) {
  if (info == nullptr || text == nullptr) return kP2PCommonNullArgument;
  static const char* const names[4] = {"MemTotal:", "MemFree:", "Buffers:", "Cached:"};
  long long values[4];
  bool found[4] = {false, false, false, false};
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    for (int k = 0; k < 4; ++k) {
      size_t nameLen = strlen(names[k]);
      // Names are compared at the start of a line, so "SwapCached:" is not taken for "Cached:".
      // The first line with a name wins.
      if (!found[k] && length > nameLen && strncmp(line, names[k], nameLen) == 0) {
        values[k] = strtoll(line + nameLen, nullptr, 10);
        found[k] = true;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  // All four values are required; if one is missing, info stays unchanged.
  for (int k = 0; k < 4; ++k)
    if (!found[k]) return kP2PCommonReadFailed;
  // kB to MiB, kept within int (a garbled line must not overflow the sums).
  auto toMiB = [](long long kb) -> int {
    long long mib = kb / 1024;
    if (mib < 0) return 0;
    return mib > INT_MAX ? INT_MAX : static_cast<int>(mib);
  };
  MemInfo result;
  result.total = toMiB(values[0]);
  result.free = toMiB(values[1]);
  result.buffers = toMiB(values[2]);
  result.cached = toMiB(values[3]);
  // Added in 64 bits because three values near INT_MAX would overflow an int. Each was rounded
  // down beforehand, so 1023 kB counts as 0 MiB.
  const long long available = static_cast<long long>(result.free) + result.buffers + result.cached;
  result.available = available > INT_MAX ? INT_MAX : static_cast<int>(available);
  *info = result;
  return 0;
}

int getMemInfo(MemInfo* info) {
  if (info == nullptr) return kP2PCommonNullArgument;
  FILE* file = fopen("/proc/meminfo", "re");
  if (file == nullptr) return kP2PCommonOpenFailed;
  char text[8192];
  size_t n = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[n] = '\0';
  return ParseMemInfo(text, info);
}

int getSdCardInfos(const char* path, uint64_t& totalMiB, uint64_t& freeMiB) {
  if (path == nullptr) return kP2PCommonNullArgument;
  struct statfs fs;
  if (statfs(path, &fs) != 0) return kP2PCommonReadFailed;
  const uint64_t blockSize = static_cast<uint64_t>(fs.f_bsize);
  // Dividing the block count by 1024 before multiplying keeps the product small but drops up to
  // 1023 blocks. With 4096-byte blocks, 1000000 of them become 976 and then 3904 MiB.
  totalMiB = (blockSize * (static_cast<uint64_t>(fs.f_blocks) >> 10)) >> 10;
  freeMiB = (blockSize * (static_cast<uint64_t>(fs.f_bfree) >> 10)) >> 10;
  return 0;
}

// Adds the nine counters of the first line, which covers all cores together, in clock ticks. Gives
// -1 if the file cannot be read or has fewer numbers.
int64_t get_total_cpu_time() {
  FILE* file = fopen("/proc/stat", "re");
  if (file == nullptr) return -1;
  long long v[9];
  int n = fscanf(file, "%*s %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                 &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
  fclose(file);
  if (n != 9) return -1;
  int64_t sum = 0;
  for (long long x : v) sum += x;
  return sum;
}

int64_t get_process_time(int pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return -1;
  char text[1024];
  size_t n = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[n] = '\0';
  // The command name may hold blanks and ')': the fields follow its last ')'.
  const char* rest = strrchr(text, ')');
  if (rest == nullptr) return -1;
  long long utime, stime, cutime, cstime;
  // Skips the eleven fields from the state on, then reads user and system time of the process and
  // of its waited-for children, in clock ticks.
  if (sscanf(rest + 1, " %*s %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &utime,
             &stime, &cutime, &cstime) != 4)
    return -1;
  return utime + stime + cutime + cstime;
}

// Share of the elapsed ticks in percent: totals 1000 and 1400 with process times 50 and 70 give
// 100 * 20 / 400 = 5. The total spans all cores, so 100 means every core busy. No progress in the
// total gives -1 instead of a division by zero.
float CalcCpuUsage(int64_t totalNow, int64_t totalLast, int64_t procNow, int64_t procLast) {
  if (totalNow - totalLast <= 0) return -1.0f;
  return 100.0f * static_cast<float>(procNow - procLast) / static_cast<float>(totalNow - totalLast);
}

namespace {
publiclib::Mutex& CpuLock() {
  // Built on first use, so the lock also works for callers that run during static initialization.
  static publiclib::Mutex lock;
  return lock;
}
int st_pid GUARDED_BY(CpuLock()) = 0;
int64_t cpu_time_last GUARDED_BY(CpuLock()) = 0;
int64_t process_time_last GUARDED_BY(CpuLock()) = 0;
std::atomic<float> st_cpu_usage{-1.0f};
}  // namespace

float update_cpu_usage() {
  publiclib::AutoLock lock(CpuLock());
  if (st_pid == 0) st_pid = static_cast<int>(getpid());
  int64_t total = get_total_cpu_time();
  int64_t own = get_process_time(st_pid);
  // The previous counters start at 0, so the first call gives the average since boot and later
  // calls the usage since the call before. A failed total of -1 is not above the last one and
  // gives -1.
  float usage = CalcCpuUsage(total, cpu_time_last, own, process_time_last);
  st_cpu_usage.store(usage);
  cpu_time_last = total;
  process_time_last = own;
  return usage;
}

// Takes no sample itself: it cuts the last one to a whole number, 5.9 to 5, and gives -1 before
// the first.
int get_cur_cpu_usage() { return static_cast<int>(st_cpu_usage.load()); }

void encryptMac(const char* text, char* out, int outCap) {
  if (out == nullptr || outCap <= 0) return;
  // Emptied first, so the early returns below leave a valid empty text.
  out[0] = '\0';
  if (text == nullptr) return;
  char key[16];
  memset(key, 0, sizeof(key));
  const std::string& setting = P2PConfig::MacEncryptKey;
  // A setting shorter than 16 bytes is padded with zeros, a longer one is cut.
  memcpy(key, setting.data(), setting.size() < sizeof(key) ? setting.size() : sizeof(key));
  const int length = static_cast<int>(strnlen(text, 4096));
  // The cipher adds at most 17 bytes, so 24 spare ones suffice. A text of 20 bytes becomes 32
  // cipher bytes and 43 characters; an out too small for them ends up empty.
  char* cipher = new (std::nothrow) char[length + 24];
  if (cipher == nullptr) return;
  int cipherLen = 0;
  P2P_Encrypt(text, length, key, cipher, &cipherLen);
  P2P_Base64_Encode(cipher, cipherLen, out, outCap);
  delete[] cipher;
}

std::string getDeviceDesc(const std::string& mac, int channelId) {
  // The tail formats skip six characters, so a text this short is returned as it is. Of a 12-digit
  // address they keep the last six digits.
  if (mac.size() <= 6) return mac;
  const char* format = "Unknown_%s";
  bool tail = true;
  switch (channelId) {
    case 0:
      format = "Mac_%s";
      tail = false;
      break;
    case 1:
      format = "BirchLink_%s";
      break;
    case 2:
      format = "CedarNet_%s";
      break;
    case 3:
      format = "Dogwood_%s";
      break;
    case 4:
      format = "DogwoodLite_%s";
      break;
    case 5:
      format = "ElmLink_%s";
      break;
    case 6:
      format = "Firbox_%s";
      break;
    case 12:
      format = "GINKGO_%s";
      break;
    case 14:
      format = "HAZELX_%s";
      break;
    case 16:
      format = "ALDERA_%s";
      break;
    default:
      tail = false;
      break;
  }
  char text[128];
  // A format added to the switch must hold exactly one %s, as one string is passed. Channel 0 and
  // unlisted channels print the whole mac.
  snprintf(text, sizeof(text), format, tail ? mac.c_str() + 6 : mac.c_str());
  return text;
}

std::string encodeDeviceID(const char* text, int channelId) {
  if (text == nullptr) return std::string();
  const std::string mac = getLocalMac();
  char plain[128];
  snprintf(plain, sizeof(plain), "%s_%s_%d", text, mac.c_str(), channelId);
  // Holds the text of a 96-byte cipher, which is up to 86 plain characters; beyond that encryptMac
  // leaves it empty.
  char encoded[129];
  encryptMac(plain, encoded, sizeof(encoded));
  const std::string desc = getDeviceDesc(mac, channelId);
  char json[1023];
  snprintf(json, sizeof(json),
           "{\"code\":%d,\"mac\":\"%s\",\"encode_mac\":\"%s\",\"channelid\":%d, "
           "\"device_desc\":\"%s\",\"has_disk\":%d}",
           0, mac.c_str(), encoded, channelId, desc.c_str(), 1);
  return json;
}

int checkDeviceHasDisk() { return 1; }

void setBitmap(unsigned char* bitmap, unsigned bit) {
  if (bitmap == nullptr) return;
  // Bit 0 is the lowest bit of the first byte: bit 10 sets mask 4 in byte 1. The size is not known
  // here, so the caller must provide at least bit / 8 + 1 bytes.
  bitmap[bit / 8] = static_cast<unsigned char>(bitmap[bit / 8] | (1u << (bit % 8)));
}

void ajustHttpDownloadRange(int64_t& /*start*/, int64_t& end, int64_t limit, int64_t unit) {
  if (end < 0 || limit <= 0 || unit <= 0) return;
  // Moves end to the last byte before a unit boundary, then caps it: with unit 1000, end 2500
  // becomes 1999, or 1500 if that is the limit.
  const int64_t aligned = end / unit * unit - 1;
  end = aligned < limit ? aligned : limit;
}

void StaHttpRequestRange(int64_t start, int64_t end, uint32_t& total, uint32_t& c1, uint32_t& c2,
                         uint32_t& c3, uint32_t& c4, uint32_t& c5, uint32_t& c6) {
  // A wrapped difference of extreme values lands in the last bucket.
  const int64_t length =
      static_cast<int64_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start));
  // The upper bounds are exclusive: a length of 10239 counts in c1 and 10240 in c2. The length is
  // end - start, without one added for the last byte.
  uint32_t* bucket = &c6;
  if (length < 10240)
    bucket = &c1;
  else if (length < 102400)
    bucket = &c2;
  else if (length < 262144)
    bucket = &c3;
  else if (length < 716800)
    bucket = &c4;
  else if (length < 1024000)
    bucket = &c5;
  ++*bucket;
  ++total;
}

uint32_t convertVID2FileID(const char* vid) {
  if (vid == nullptr) return 0;
  // Polynomial hash taken from the last character to the first. The modulo in each step keeps h
  // below 15451001, so the product fits 64 bits. For "ab": 98, then 98 * 165161 + 97 = 16185875,
  // which leaves 734874. Null and empty texts give 0.
  uint64_t h = 0;
  for (size_t i = strlen(vid); i > 0; --i)
    h = (h * 165161u + static_cast<unsigned char>(vid[i - 1])) % 15451001u;
  return static_cast<uint32_t>(h);
}

const char* PrintBufferPath = "/sdcard/pd.txt";

void PrintBuffer(const void* data, unsigned len) {
  // Opened for writing, not appending, so the file holds only the latest dump. Null data leaves
  // the heading without digits.
  FILE* file = fopen(PrintBufferPath, "we");
  if (file == nullptr) return;
  fputs("PrintBuffer:", file);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (unsigned i = 0; bytes != nullptr && i < len; ++i) fprintf(file, "%02x", bytes[i]);
  fputc('\n', file);
  fclose(file);
}
