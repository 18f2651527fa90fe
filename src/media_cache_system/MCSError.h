// Result codes of the media cache: the index database, the media cache
// system, the cache files and the write thread all answer these. 0 is
// success; 9, 11, 15, 18 and 28 are never produced. The names appear in the
// log lines ("Insert.errSqlStepError.ret: %d.").
#pragma once

namespace NXMediaCacheSystem {

enum MCSError {
  errOK = 0,
  errFileOpenFailed = 1,
  errFileDeleteFailed = 2,
  errFileWriteFailed = 3,
  errFileSeekFailed = 4,
  errFileReadFailed = 5,
  errFileIsDeleted = 6,
  errFileIsClosed = 7,
  errFileDataCopyError = 8,
  errCreateWriteThreadFailed = 10,
  errCacheConflict = 12,
  errCacheDbIsNull = 13,
  errCacheNotFound = 14,
  errBlockNotFull = 16,
  errCacheBlockAllocFail = 17,
  errCacheDeleted = 19,
  errNoTptData = 20,
  errNoDataBitSet = 21,
  errBufAllocErr = 22,
  errBufNotEnough = 23,
  errNotSupported = 24,
  errParamInvalid = 25,
  errMcsNotFound = 26,
  errMcsConflict = 27,
  errCreateDirFailed = 29,
  errDbNotInit = 30,
  errSqliteOpenErr = 31,
  errSqlBufOverflow = 32,
  errSqlExcuteError = 33,
  errSqlStepError = 34,
  errSqlNotEffect = 35,
  errSqlBindDataError = 36,
  errRecordNotFound = 37,
  errUnknowFDType = 38,
  errFeildIsEmpty = 39,
  errSqlPrepareErr = 40,
  errBlockSizeZero = 41,
  errDiskFull = 42,
};

}  // namespace NXMediaCacheSystem
