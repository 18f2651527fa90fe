#include "app/prepush/PrepushDownloadCore.h"

namespace downloader {
// Stand-in while the download engine is absent from this build: every
// download is refused.
int dmStartDownload(const char*, const char*, long, unsigned long, iTaskCallback*) { return -1; }
}  // namespace downloader
