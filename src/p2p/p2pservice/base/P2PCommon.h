// Common functions of the P2P side and the daemon core: block size of cached
// files, this router's LAN address and MAC, process and system statistics
// (memory, CPU, storage), the device description and the device id. All may
// be called from any thread; the CPU sampler keeps its samples under a lock
// of its own, the other functions keep no state. Failures answer the codes
// given per function and leave the outputs unchanged.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

// Name of the LAN bridge interface whose address and MAC identify the router.
extern const char* const kLanInterfaceName;  // "br-lan"

// Result codes of the readers below (0 is success).
enum {
  kP2PCommonNullArgument = 2,   // a null pointer or path
  kP2PCommonOpenFailed = 4097,  // the /proc file cannot be opened
  kP2PCommonReadFailed = 4098,  // it cannot be read or parsed; statfs failed
};

// Pieces of 1 KB per block of a cached file of fileSize bytes (32..4096).
int CalcBlockPiceNum(int64_t fileSize);

// Dotted IPv4 address of "br-lan" (127.0.0.1 skipped): 0 and ip set, or -1
// with ip unchanged (no such interface, no socket).
int getLocalIP(std::string& ip);
// GlobalInfo::MacAddress unless it is "0"; else the hardware address of
// "br-lan" as 12 upper-case hex digits; else the text getLocalIP finds (empty
// when it finds none); empty when no socket can be opened.
std::string getLocalMac();
std::string getLocalNodeId();  // "0"
std::string getRealIfName();   // ""
// "%s:%d" of ip and port, at most 29 characters.
std::string combIPAndPort(const char* ip, unsigned port);
// Dotted text of a network-order address value of the old peer-server
// records: its bytes from the least significant one.
std::string NetOrderIPText(uint32_t address);

// Local time of the current second: 0; 2 for a null pointer; 1 when it
// cannot be converted.
int getLocalTime(struct tm* out);

// Resident memory of this process in MiB: 0; 4097 "/proc/self/statm" cannot
// be opened; 4098 cannot be read or parsed.
int getAppMemory(double& mib);

// System memory in MiB.
struct MemInfo {
  int total;
  int free;
  int buffers;
  int cached;
  int available;  // free + buffers + cached
};
// 0; 2 for a null pointer; 4097 "/proc/meminfo" cannot be opened; 4098 one of
// MemTotal, MemFree, Buffers, Cached is missing. Fields are found by name.
int getMemInfo(MemInfo* info);
// The same rule on a text in the /proc/meminfo format (0, 2 or 4098).
int ParseMemInfo(const char* text, MemInfo* info);

// File-system size and free space (any user) of path in MiB, in 64 bits:
// 0; 2 for a null path; 4098 when statfs fails.
int getSdCardInfos(const char* path, uint64_t& totalMiB, uint64_t& freeMiB);

// Sum of the nine counters of the first line of "/proc/stat"; -1 on failure.
int64_t get_total_cpu_time();
// utime + stime + cutime + cstime of the process from "/proc/<pid>/stat";
// -1 on failure.
int64_t get_process_time(int pid);
// 100 * process delta / total delta, -1 when the total did not advance.
float CalcCpuUsage(int64_t totalNow, int64_t totalLast, int64_t procNow, int64_t procLast);
// Samples this process and stores the usage since the previous sample (the
// first sample measures from boot); returns it.
float update_cpu_usage();
// The last stored usage in percent, truncated (-1 unknown).
int get_cur_cpu_usage();

// The encrypted and Base64-encoded text under P2PConfig::MacEncryptKey, as a
// NUL-terminated text in out (empty when it does not fit outCap).
void encryptMac(const char* text, char* out, int outCap);
// Router family word by channel id with the MAC (or its tail); a MAC of 6
// characters or fewer is returned as it is. At most 127 characters.
std::string getDeviceDesc(const std::string& mac, int channelId);
// The device id JSON handed to the phone app; empty for a null text.
std::string encodeDeviceID(const char* text, int channelId);
int checkDeviceHasDisk();  // 1

// Small helpers of the storage, download and upload code.
// Sets bit `bit` of bitmap, least significant bit of each byte first; the
// caller's bitmap holds that bit. Null does nothing.
void setBitmap(unsigned char* bitmap, unsigned bit);
// When end >= 0 and limit and unit are positive: end becomes
// min(unit * floor(end / unit) - 1, limit); otherwise nothing changes.
void ajustHttpDownloadRange(int64_t& start, int64_t& end, int64_t limit, int64_t unit);
// Counts one request of end - start bytes in its bucket and in total:
// c1 < 10240, c2 < 102400, c3 < 262144, c4 < 716800, c5 < 1024000, c6 the rest.
void StaHttpRequestRange(int64_t start, int64_t end, uint32_t& total, uint32_t& c1, uint32_t& c2,
                         uint32_t& c3, uint32_t& c4, uint32_t& c5, uint32_t& c6);
// File id of a video id: h = (h * 165161 + byte) mod 15451001 over the bytes
// from the last to the first, from 0; 0 for null or empty.
uint32_t convertVID2FileID(const char* vid);
// Replaces the file PrintBufferPath with "PrintBuffer:", the bytes as two
// lower-case hex digits each and a line end. Debugging aid; nothing is
// written when the file cannot be opened.
extern const char* PrintBufferPath;  // "/sdcard/pd.txt"
void PrintBuffer(const void* data, unsigned len);
