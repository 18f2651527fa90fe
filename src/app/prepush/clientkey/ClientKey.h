// The client key (cKey) of every video-information and video-key request,
// the auth token it carries, and the encrypted MAC of the HLS requests.
//
// The module starts once per process (StartClientKeyModule, from the prepush
// start or the first GetClientKey, safe under concurrent first calls): it
// records the GUID and package name and runs the token exchange on a thread
// of its own (three attempts over the auth host and its backup, each up to
// 5 s per connect and 5 s for the reply). Client keys built meanwhile carry
// the token field as it stands ("2" + GUID while none is stored). No call
// here waits for the exchange. Tokens and cKeys are never logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

namespace CKEYENC {

// The client's identity and token; the text accessors take the record's
// lock, the platform is an atomic.
class CKeyInfo {
 public:
  void SetToken(const std::string& token);        // at most 511 characters kept
  void SetAppKey(const std::string& appKey);      // at most 255
  void SetGuid(const std::string& guid);          // at most 255
  void SetAppVer(const std::string& appVer);      // at most 255
  void SetPkgname(const std::string& name);       // at most 32
  void SetTokenPath(const std::string& path);     // at most 255
  void SetDeviceId(const std::string& id);        // at most 255
  void SetDeviceModel(const std::string& model);  // at most 255
  void SetMac(const std::string& mac);            // at most 255
  void SetPlatform(int platform);
  std::string GetAppKey();
  std::string GetGuid();
  std::string GetAppVer();
  std::string GetPkgname();
  std::string GetTokenPath();
  std::string GetDeviceId();
  std::string GetDeviceModel();
  std::string GetMac();
  int GetPlatform();
  // The stored token, or "2" + GUID while none is stored.
  std::string GetToken();

 private:
  void Store(std::string& field, const std::string& value, size_t max);
  std::string Load(const std::string& field);

  std::mutex m_mutex;
  std::string m_token, m_appKey, m_guid, m_appVer, m_pkgname;
  std::string m_tokenPath, m_deviceId, m_deviceModel, m_mac;
  std::atomic<int> m_platform{0};
};

// Blocking TCP helpers of the token exchange (the exchange's own thread).
class CMSocket {
 public:
  // A connected blocking descriptor for host (dotted IPv4, else its first
  // resolved IPv4 address) and port, or -1: port 0, no address, no
  // connection within 5 s, or a connect the peer refused.
  static int OpenConnection(const char* host, unsigned short port);
  static void CloseConnection(int fd);
};

class CClient : public CMSocket {
 public:
  // Auth server, its backup and their port.
  static std::string s_authHost;
  static std::string s_backupAuthHost;
  static unsigned short s_authPort;

  ~CClient();
  bool Open(const char* host, unsigned short port);
  // Opens the client's connection to host:port (an open one is closed
  // first); true unless no connection was made.
  bool OpenAuthServer(const char* host, unsigned short port);
  // Closes an open connection; the client is then closed (descriptor -1).
  void CloseAuthServer();
  // One whole write (no SIGPIPE); false closes the connection.
  bool SendData(const char* data, int len);
  // One read of at most len bytes within 5 s: 0 and len set, -1 end of stream
  // or error, -2 time-out; failures close the connection.
  int RecvData(char* buf, int& len);
  void Close();

 private:
  int m_fd = -1;
};

// The token exchange for guid (out has room for kTokenCapacity bytes): 0 and
// the token in out (outLen its length), or a TOKEN_ERR_* code with "0" + GUID
// in out. Blocks for up to three attempts.
int GetToken(const char* guid, unsigned int platform, const char* appVer, char* out, int& outLen);

// The local stand-in token, "2" + guid (a null guid counts as empty), into
// out; returns 0. Kept in memory only.
int LocalToken(const char* guid, std::string& out);

// Builds the cKey text into out: 0, -1 (more than 10 values), -2 (nothing
// enciphered); out is empty on failure and when the key would pass 1024
// characters. The token is cut to 255 characters; values of -1 are left out.
int GetCKeyV3(const std::string& token, unsigned int platform, unsigned int version,
              const std::string& appVer, const std::string& vid, unsigned int time,
              const std::string& appKey, const std::string& tag, const std::string& randStr,
              const std::string& pkgName, const int* values, int count, std::string& out);

// The encrypted MAC (zero fill, so fixed for a MAC and value): 0, -1 (mac
// empty or over 64 characters), -2 (nothing enciphered), -10 (out of memory);
// out is unchanged on failure.
int getMacEnc(const std::string& mac, unsigned int value, std::string& out);

}  // namespace CKEYENC

namespace CKEY {

// The process-wide record (never destroyed, so the exchange thread may
// outlive main).
extern CKEYENC::CKeyInfo& ckeyinfo;

// First word of /proc/<pid>/cmdline into buf (len bytes read at most, buf has
// len + 1): 0, -1 bad argument, -2 cannot open, -4 empty.
int getpinfo(int pid, char* buf, int len);

// Stores appVer and platform, runs the exchange and stores its token, or
// "0<code><GUID>" on failure. Returns the exchange's code.
int registration(const char* appVer, int platform);
// The same with the three further texts of the registration call, which
// carry nothing: -1 when any of the four texts is null, else as above.
int registration(const char* a, const char* b, const char* appVer, int platform, const char* c);

// Module end: nothing to release (StopClientKeyModule ends the exchange).
void CkeyMoudleUnit();

// Waits up to ms for the exchange thread to finish; true when it has.
bool WaitRegistration(int ms);

}  // namespace CKEY

// Records guid and the package name, then starts the exchange thread.
void CkeyMoudleInit(const char* guid, const char* appVer, int platform);
// Starts the module with GlobalInfo's MAC, app version and platform, once.
void StartClientKeyModule();
// Ends a token exchange still running (its socket waits are cut short) and
// joins its thread; no exchange starts afterwards in this process. Main
// thread (shut-down); waits at most 10 s.
void StopClientKeyModule();

// The cKey text into out: 0; -1 for a time that is not positive or a version
// whose second byte is not 0x51 (out empty).
int GenCKey(int platform, const std::string& appVer, int version, int64_t time,
            const std::string& vid, const std::string& randStr, const std::string& tag,
            const int* values, int count, std::string& out);

// The cKey of a video request (empty when it cannot be built).
std::string GenCKey_V5(const std::string& vid);
std::string GetClientKey(const std::string& vid);
int getMacsEnc(const std::string& mac, unsigned int value, std::string& out);

// The module's version text "1.0.0" into out (room for 6 bytes): 0, or -1
// for a null out.
int getVersion(char* out);
