/*
 * Hands report URLs from many threads to one worker thread that sends them in turn. The public
 * calls put a record into m_queue under m_queueLock and signal the worker, whose loop, ThreadProc,
 * takes records out through handleReport until the stop flag is set. The queue and its lock are
 * the state that producers and the worker share; the sender function is a process-wide atomic
 * pointer.
 */
#include "HttpReport.h"

#include <atomic>

#include "GlobalInfo.h"
#include "publiclib/network/CGIRequester.h"

namespace {
std::atomic<HttpReport::Sender> g_sender{nullptr};
}  // namespace

HttpReport::HttpReport() {}

HttpReport::~HttpReport() { m_worker.Join(publiclib::Thread::kInfinite); }

int HttpReport::Start() {
  if (m_worker.IsRunning()) return 0;
  m_worker.SetOwner(this, &HttpReport::WorkerMain);
  return m_worker.Start() ? 0 : 1;
}

int HttpReport::Stop() {
  m_worker.Stop();
  m_worker.Join(publiclib::Thread::kInfinite);
  return 0;
}

int HttpReport::DoHttpGetReport(const char* url) {
  if (url == nullptr) return 2;
  return addReport(url, publiclib::CGIRequester::HTTP_GET, std::string());
}

int HttpReport::DoHttpPostReport(const char* url, const char* body, int /*length*/) {
  if (url == nullptr) return 2;
  return addReport(url, publiclib::CGIRequester::HTTP_POST,
                   body != nullptr ? std::string(body) : std::string());
}

int HttpReport::addReport(const std::string& url, eHttpMethod method, const std::string& body) {
  {
    publiclib::AutoLock lock(m_queueLock);
    HttpReportInfo info;
    info.url = url;
    info.method = method;
    info.body = body;
    m_queue.push_back(std::move(info));
  }
  // The record is in the queue and the lock is released before the wake-up, so the worker finds
  // the record and need not wait for this thread.
  m_worker.Signal();
  return 0;
}

size_t HttpReport::QueuedCount() {
  publiclib::AutoLock lock(m_queueLock);
  return m_queue.size();
}

bool HttpReport::IsDelivered(int result) {
  return result == 0 || result == publiclib::CGI_ERR_BODY_TOO_LARGE ||
         result == publiclib::CGI_ERR_NO_CONTENT_LENGTH;
}

int HttpReport::DefaultSender(const char* url) {
  int length = 0;
  return publiclib::CGIRequester::GetCGIResult(url, nullptr, 0, length, kTimeoutMs);
}

void HttpReport::SetSender(Sender sender) { g_sender.store(sender); }

int HttpReport::handleReport() {
  // With an empty queue this record keeps method -1 and an empty url, so the test below sends
  // nothing.
  HttpReportInfo info;
  {
    publiclib::AutoLock lock(m_queueLock);
    if (!m_queue.empty()) {
      // Moved out under the lock and sent after it, so a slow server does not block producers.
      info = std::move(m_queue.front());
      m_queue.pop_front();
    }
  }
  // A POST record goes out as a GET without its body, like every report.
  if ((info.method == publiclib::CGIRequester::HTTP_GET ||
       info.method == publiclib::CGIRequester::HTTP_POST) &&
      !info.url.empty()) {
    Sender sender = g_sender.load();
    const int result = (sender != nullptr ? sender : &HttpReport::DefaultSender)(info.url.c_str());
    if (IsDelivered(result)) GlobalInfo::Report_Seq_ID.fetch_add(1);
  }
  return 0;
}

int HttpReport::ThreadProc() {
  while (!m_worker.IsStop()) {
    bool empty;
    {
      publiclib::AutoLock lock(m_queueLock);
      empty = m_queue.empty();
    }
    // No lock is held here, since handleReport takes m_queueLock itself and the wait would
    // otherwise shut producers out.
    if (!empty)
      handleReport();
    else
      m_worker.Wait(publiclib::Thread::kInfinite);
  }
  return 0;
}

int HttpReport::OnHttpReportCompleted(void* user, int /*result*/, const char* /*data*/,
                                      int /*length*/) {
  if (user == nullptr) return 0;
  return static_cast<HttpReport*>(user)->notifyNextReport();
}

int HttpReport::notifyNextReport() {
  m_inFlight = false;
  if (!m_worker.IsStop()) m_worker.Signal();
  return 0;
}
