/*
 * Drives the prepush cycle from a one-second timer: a tick may query the server or report file
 * ids, then steps the HLS downloads and reads the module's upload counters. An answer arrives on
 * another thread and is sorted by download type: MP4 resources go straight to the router task, HLS
 * ones wait in m_hlsIncoming for the next tick. New queries are held back while either kind of
 * work is left. The storage path must be set before Start, which builds the module's directories
 * from it.
 */
#include "app/prepush/CPrepushManager.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include "GlobalInfo.h"
#include "KivaReportHelper.h"
#include "PrepushReport.h"
#include "app/prepush/PrepushSettings.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "platform/meshcore/meshcoreEx.h"
#include "publiclib/videocomm/CVideoPacket.h"

CPrepushManager::CPrepushManager() : m_pRouterTask(new RouterPrepushTask()) {
  m_infoGetter.SetCallback(this);
}

CPrepushManager::~CPrepushManager() {
  Stop();
  // Members are destroyed in reverse order of declaration, so m_mutex and m_hlsIncoming go before
  // m_infoGetter; the callback is cleared first because an answer would use both.
  m_infoGetter.SetCallback(nullptr);
}

void CPrepushManager::Start() {
  m_started = true;
  m_checkTime.Go();
  StartClientKeyModule();
  // The timer is armed before the module loads; its first tick comes a
  // second later.
  m_timer.Start(this, &CPrepushManager::OnTimer, 1000);
  StartMp4();
  StartModule();
}

void CPrepushManager::Stop() {
  // The exchange lets one caller through, so a second Stop, or the destructor after a Stop, does
  // not tear down or report twice.
  if (!m_started.exchange(false)) return;
  m_checkTime.Stop();
  StopClientKeyModule();
  // The timer is stopped ahead of the task lists and the module because a tick steps the HLS list
  // and calls ZMP2P functions.
  m_timer.Stop();
  StopMp4();
  StopHls();
  ZMP2P_Uninit();
  printf("PrePushManager exit !!!\n");
  fflush(stdout);
  PeriodReport();
}

std::string CPrepushManager::GetDebugInfo() {
  char text[96];
  // The limit is kept in bytes and shown in units of 1048576: the default of 50 << 30 prints as
  // 51200.0MB.
  snprintf(text, sizeof(text), "PrepushManger:HLS MaxCacheSize:%.1lfMB",
           static_cast<double>(m_hlsManager.m_MaxCacheSize.load()) / 1048576.0);
  return text;
}

void PeriodReport() {
  KivaReportHelper::PrepushQualityPeriodReport(GlobalInfo::unknownVideo);
  KivaReportHelper::PrepushQualityPeriodReport(GlobalInfo::freeVideo);
  KivaReportHelper::PrepushQualityPeriodReport(GlobalInfo::paidVideo);
  KivaReportHelper::PrepushQualityPeriodReport(GlobalInfo::prepushVideo);
}

// ---------------------------------------------------------------------------
// External module

std::string CPrepushManager::BuildGuid(const std::string& mac) {
  // This return also keeps k % mac.size() below from dividing by zero.
  if (mac.empty()) return "6fe649f2-17dc-5792-f60a-3cbf72a4b080";
  std::string guid;
  guid.reserve(36);
  // The text is reused from its start when it runs out: "0123456789ab" gives
  // "01234567-89ab-0123-4567-89ab01234567".
  for (size_t k = 0; k < 32; ++k) {
    if (k == 8 || k == 12 || k == 16 || k == 20) guid += '-';
    guid += mac[k % mac.size()];
  }
  return guid;
}

bool CPrepushManager::isMac(const std::string& text) {
  // The unsigned char matters: isalnum is undefined for the negative values a plain char can hold.
  for (unsigned char c : text)
    if (!isalnum(c)) return false;
  return true;
}

std::string CPrepushManager::AddDeliForMac(const std::string& text) {
  // The length is tested as well because isMac accepts an empty text. Letter case is kept:
  // "0a1b2c3d4e5f" becomes "0a:1b:2c:3d:4e:5f".
  if (text.size() != 12 || !isMac(text)) return "Unknown";
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out += ':';
    out.append(text, i, 2);
  }
  return out;
}

void CPrepushManager::StartModule() {
  ZMP2P_LoadModule();

  const std::string mac = getLocalMac();
  const std::string guid = BuildGuid(mac);
  printf("Set GUID %s\n", guid.c_str());
  // Plain concatenation, so the path must already end with "/": "/data/" gives "/data/hls".
  const std::string hlsPath = m_storagePath + "hls";
  ZMP2P_SetUserData("guid", guid.c_str());
  ZMP2P_SetUserData("platform", "981207");
  ZMP2P_SetUserData("charge_log_dir", "./");
  ZMP2P_SetUserData("cache_dir", hlsPath.c_str());
  ZMP2P_SetUserData("video_dir", hlsPath.c_str());
  ZMP2P_SetUserData("data_dir", hlsPath.c_str());
  ZMP2P_SetUserData("mac", AddDeliForMac(mac).c_str());

  const int init = ZMP2P_Init(nullptr);
  LOG_AT(LOG_INFO, "ZMP2P_Init %d", init);

  // The command line's size in GB, products in 64 bits.
  const int64_t gb = GlobalInfo::CacheSpaceSizeFromParam;
  // A size of 20 gives 20 << 30 = 21474836480 bytes here and "20480" for the module below.
  GlobalInfo::CacheSpaceSizeSet = gb > 0 ? gb << 30 : kDefaultCacheBytes;
  m_hlsManager.m_MaxCacheSize = GlobalInfo::CacheSpaceSizeSet.load();
  // 51200 is kDefaultCacheBytes in MB; the two must change together, or the module and the HLS
  // list work with different limits.
  const std::string mb = std::to_string(gb > 0 ? gb * 1024 : 51200);
  ZMP2P_SetUserData("max_cache_size_mb", mb.c_str());

  StartHls();

  fprintf(stderr, "PrePushManager path:%s\n", hlsPath.c_str());
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// The tick

void CPrepushManager::OnTimer(int, int tick) {
  // Resources already waiting in m_hlsIncoming stay there until a tick runs with the flag cleared.
  if (GlobalInfo::UploadForbid) return;

  bool query = false;
  bool report = false;
  std::vector<PrePush::PrePushVidResource> hls;
  {
    publiclib::AutoLock lock(m_mutex);
    hls.swap(m_hlsIncoming);
    const int period = QuickFillPeriod() ? kQuickFillQueryInterval : g_nQueryInterval.load();
    // With a period of 60 the query falls on ticks 5, 65, 125 and so on; a period of 5 or less
    // never leaves the remainder 5, so it sends none. hls is tested separately because the swap
    // has just emptied the list that WorkPending looks at.
    query = period > 0 && tick % period == kQueryTickOffset && !WorkPending() && hls.empty();
    const int reportInterval = g_nReportInterval.load();
    // Tick 0 passes this test, so the first tick already sends a file-id report; the period report
    // below leaves tick 0 out.
    report = reportInterval > 0 && tick % reportInterval == 0;
  }
  // The requests take the TCP layer's lock: never under m_mutex.
  if (query) QueryWhenStorageReady();
  if (report) m_infoReportor.ReportPrepushInfo();
  // The HLS list is changed and stepped on this thread only, outside
  // m_mutex: a step starts requests.
  for (const PrePush::PrePushVidResource& res : hls) m_hlsManager.AddPrePushInfo(res);
  ScheduleHls();
  UpdateUploadInfo();

  // An interval of 0 or less files no period report.
  const int periodReport = g_nPeriodReportInterval.load();
  if (tick != 0 && periodReport > 0 && tick % periodReport == 0) PeriodReport();
}

void CPrepushManager::QueryWhenStorageReady() {
  // Starts at 0 so that a call that writes nothing counts as not ready.
  int finished = 0;
  ZMP2P_CheckVfsInitFinish(&finished);
  const bool uploadTime = ZMP2P_IsP2PUploadTime() != 0;
  printf("[VFS-Init] VfsInitFinish=%d node_id=%s IsP2PUploadTime=%d\n", finished,
         GlobalInfo::DeviceNodeId.c_str(), uploadTime ? 1 : 0);
  fflush(stdout);
  // A query skipped here is not retried on the next tick: OnTimer comes back only at the next
  // query tick, a whole period later.
  if (finished == 0 || uploadTime) return;
  LOG_AT(LOG_INFO, "[prepush]无预推任务,请求预推信息\n");
  printf("[prepush] send prepush request \n");
  fflush(stdout);
  ++GlobalInfo::unknownVideo.requestPrepushInfoTimes;
  m_infoGetter.QueryPrepushInfo(PREPUSH_QUERY_CMD);
}

void CPrepushManager::UpdateUploadInfo() {
  int64_t total = 0;
  int speedKB = 0;
  if (ZMP2P_GetUploadInfo(&total, &speedKB) == 0) {
    LOG_AT(LOG_WARN, "[prepush] ZMP2P_GetUploadInfo failed!");
    return;
  }
  publiclib::AutoLock lock(HLS_UploadInfoMutex);
  // A total below the last one (a restarted module) changes nothing.
  if (total < HLS_P2PLastUploadSum) return;
  // The delta is overwritten, not summed: totals of 1000 and then 1500 leave 500. The speed below
  // only ever rises here.
  HLS_P2PUploadDelta = total - HLS_P2PLastUploadSum;
  HLS_P2PLastUploadSum = total;
  if (speedKB > HLS_P2PMaxUloadSpeedKBPeriod) HLS_P2PMaxUloadSpeedKBPeriod = speedKB;
}

// ---------------------------------------------------------------------------
// The answer

void CPrepushManager::OnQueryPrepushInfoFinished(int error, const PrePush::PrePushResp& resp) {
  publiclib::AutoLock lock(m_mutex);
  PrepushReport record;
  record.prepush_cgi_error_code = error;
  // The record is set again after each stage with what is known so far; the three early returns
  // below reset it.
  g_PrepushReport.Set(record);
  if (error != 0) {
    LOG_AT(LOG_ERROR, "[prepush]取预推信息失败 \n");
    g_PrepushReport.Reset();
    ++GlobalInfo::unknownVideo.requestPrepushInfoFailTimes;
    return;
  }
  // Two codes are kept apart: error tells whether an answer was received and decoded, errcode is
  // what the server put in it.
  record.prepush_error_code = resp.errcode;
  g_PrepushReport.Set(record);
  LOG_AT(LOG_INFO, "[prepush]取预推信息成功 \n");
  if (resp.errcode != 0) {
    LOG_AT(LOG_INFO, "[prepush] 后台返回错误码不为0 errcode = %d\n", resp.errcode);
    g_PrepushReport.Reset();
    ++GlobalInfo::unknownVideo.requestPrepushInfoFailTimes;
    return;
  }
  // Both flags must be exactly 1. An answer without work is a normal outcome, so the failure
  // counter is left alone.
  if (resp.is_pre_user_ != 1 || resp.is_pre_time_ != 1 || resp.resources.empty()) {
    LOG_AT(LOG_INFO,
           "[prepush]无下载信息,is_pre_time_ = %d, is_pre_user_ = %d, 需要下载文件个数: %d\n",
           resp.is_pre_time_, resp.is_pre_user_, static_cast<int>(resp.resources.size()));
    g_PrepushReport.Reset();
    return;
  }
  record.prepush_error_type = 0;
  g_PrepushReport.Set(record);
  // A negative mode keeps the current download type; 0, which is also the field's default, is
  // passed on.
  if (resp.download_mode >= 0) {
    LOG_AT(LOG_INFO, "[prepush]预推下载方式 %d\n", resp.download_mode);
    SetMp4DownloadType(resp.download_mode);
  }
  // Read once, so that all resources of an answer are judged against the same moment.
  const int64_t now = RouterPrepushTask::Now();
  for (const PrePush::PrePushVidResource& res : resp.resources) {
    // HLS resources are taken without the expiry test that the MP4 ones go through below.
    if (res.downtype == 3) {
      AddHls(res);
      GlobalInfo::SaveFileID(res.fileid);
      LOG_AT(LOG_INFO, "Add HLS RES vid:%s format:%s downtype:%d fileid:%lld\n", res.vid.c_str(),
             res.format.c_str(), res.downtype, static_cast<long long>(res.fileid));
      continue;
    }
    LOG_AT(LOG_INFO, "Add MP4 RES vid:%s format:%s downtype:%d\n", res.vid.c_str(),
           res.format.c_str(), res.downtype);
    if (res.is_clip == 0 || res.index == 0 || res.fileid == 0) LOG_AT(LOG_INFO, "mp4");
    if (res.downtype != 1 && res.downtype != 2) {
      LOG_AT(LOG_INFO, "[prepush]下载类型不合理 %d\n", res.downtype);
      continue;
    }
    // The expiry second itself is too late: a valid_time of 1000 is accepted at 999 and dropped at
    // 1000.
    if (now >= res.valid_time) {
      LOG_AT(LOG_INFO, "[prepush] 下发视频已失效，忽略该任务 \n");
      continue;
    }
    GlobalInfo::SaveFileID(res.fileid);
    LOG_AT(LOG_INFO, "[prepush]预推视频 %s\n", res.vid.c_str());
    AddMp4(res);
  }
}

// ---------------------------------------------------------------------------
// Work lists: the MP4 task list and the HLS task list, reached from here only.

bool CPrepushManager::WorkPending() {
  // Covers waiting and running work of both kinds; anything left in one of the four places
  // postpones the next query.
  return m_pRouterTask->InfoCount() != 0 || m_pRouterTask->TaskCount() != 0 ||
         !m_hlsIncoming.empty() || m_hlsManager.TaskCount() != 0;
}

bool CPrepushManager::QuickFillPeriod() { return m_hlsManager.IsStorageQuickFillPeriod(); }

void CPrepushManager::AddMp4(const PrePush::PrePushVidResource& res) {
  m_pRouterTask->AddPrepushInfoList(res);
}

void CPrepushManager::SetMp4DownloadType(int type) { m_pRouterTask->SetPrePushDownloadType(type); }

void CPrepushManager::AddHls(const PrePush::PrePushVidResource& res) {
  m_hlsIncoming.push_back(res);
}

size_t CPrepushManager::HlsTaskCount() {
  // Needed for m_hlsIncoming, which the TCP layer thread fills and the timer thread empties.
  publiclib::AutoLock lock(m_mutex);
  return m_hlsIncoming.size() + m_hlsManager.TaskCount();
}

void CPrepushManager::StartMp4() { m_pRouterTask->Start(); }

void CPrepushManager::StopMp4() { m_pRouterTask->Stop(); }

void CPrepushManager::StartHls() { m_hlsManager.StartAllTask(); }

void CPrepushManager::StopHls() { m_hlsManager.StopAllTask(); }

// Called on each tick that UploadForbid does not stop, whether or not new resources came in.
void CPrepushManager::ScheduleHls() { m_hlsManager.ScheduleDownloadTask(); }
