#ifndef DLLIB_DLLIB_H_
#define DLLIB_DLLIB_H_
/*
 * The download library's flat interface. The application drives the library only through these
 * functions and learns of its work through events: WM_DL_EVENT posted to the notify window, and
 * the optional callback. The data of a job event waits in the job as a record that the
 * application pulls with the matching getter.
 *
 * Every function returns a DL_RESULT_* code unless its comment says otherwise.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DL_API __attribute__((visibility("default")))
#else
#define DL_API
#endif

#ifdef __cplusplus
extern "C" {
#define DL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Results ---------------------------------------------------------------------------- */

#define DL_RESULT_OK 512u
#define DL_RESULT_DISK_FULL 513u          /* also: DlAddJobFile got an empty URL list */
#define DL_RESULT_PATH_ACCESS 514u        /* the folder is empty or cannot be created */
#define DL_RESULT_NETWORK_LOST 515u       /* also: DlStartJob of a job already being fetched */
#define DL_RESULT_NETWORK_RESTORED 516u   /* also: DlAnswerResume for a job the downloader lacks */
#define DL_RESULT_FAILED 517u
#define DL_RESULT_ALREADY_INITIALIZED 518u /* also: the engine-failure error code */
#define DL_RESULT_OFFLINE 519u
#define DL_RESULT_INVALID_ARG 520u

/* ---- Handles and values ----------------------------------------------------------------- */

/* A job handle: a counter that starts at 1 and is never reused while the process runs. 0 names
 * no job. */
typedef uint32_t DlJob;
#define DL_NO_JOB 0u

/* The value of events 527 and 528, which name no job. No job handle ever takes it, and no entry
 * point accepts it. */
#define DL_EVENT_VALUE_NO_JOB 0xFFFFFFFFu

/* The window that receives WM_DL_EVENT: a window id of the application's message loop (on Linux
 * platform::WindowId; the launcher's dialog registers one), pointer-sized. 0: none. */
typedef uintptr_t DlNotifyWindow;

/* Called for every event, after the post, with the event code, the event's value (the job handle
 * for job events) and the user value given to DlInitialize. Runs on the library's threads with the
 * library lock held: it may call entry points on that thread, but must never wait for another
 * thread that calls the library. */
typedef void (*DlEventCallback)(uint32_t code, uint32_t value, uintptr_t userValue);

/* ---- Events ----------------------------------------------------------------------------- */

/* wParam = event code, lParam = the event's value. WM_USER + 10000. */
#define WM_DL_EVENT 0x2B10u

#define DL_EVENT_JOB_SIZE 513u               /* job; DlGetJobSizeInfo */
#define DL_EVENT_JOB_PROGRESS 514u           /* job; DlGetJobProgress */
#define DL_EVENT_FILE_DONE 515u              /* job; DlGetJobFileDone */
#define DL_EVENT_JOB_COMPLETE 516u           /* job; DlGetJobResult */
#define DL_EVENT_JOB_ERROR 517u              /* job; DlGetJobErrorLength, DlGetJobError */
#define DL_EVENT_ENGINE_UPDATE_FILE 518u     /* 0 */
#define DL_EVENT_ENGINE_UPDATE_PROGRESS 519u /* 0 */
#define DL_EVENT_ENGINE_READY 520u           /* 0 */
#define DL_EVENT_ENGINE_UPDATE_FAILED 521u   /* 0 */
#define DL_EVENT_DATA_READY 522u             /* 0; DlGetFetchedDataSize, DlGetFetchedData */
#define DL_EVENT_DATA_FAILED 523u            /* 0 */
#define DL_EVENT_RESUME_QUERY 524u           /* job; answered by DlAnswerResume */
#define DL_EVENT_SIZE_CHECK_DONE 525u        /* 0; DlGetSizeCheckTotal */
#define DL_EVENT_SIZE_CHECK_FAILED 526u      /* 0 */
#define DL_EVENT_ENGINE_PATH_FAILED 527u     /* DL_EVENT_VALUE_NO_JOB */
#define DL_EVENT_DOWNLOAD_PATH_FAILED 528u   /* DL_EVENT_VALUE_NO_JOB */
#define DL_EVENT_DATA_TICK 529u              /* 0 */
#define DL_EVENT_ENGINE_STATE 530u           /* 0 */

/* Codes of DlJobError (event 517). */
#define DL_ERROR_DISK_FULL 513u
#define DL_ERROR_NETWORK_LOST 515u
#define DL_ERROR_NETWORK_RESTORED 516u
#define DL_ERROR_JOB_FAILED 517u
#define DL_ERROR_ENGINE_FILES_FAILED 518u /* the job moves to plain HTTP */

/* ---- Records ---------------------------------------------------------------------------- */

#define DL_PROGRESS_NAME_SIZE 66
#define DL_FILE_DONE_TEXT_SIZE 1024

typedef struct DlJobProgress {
  uint64_t totalBytes;
  uint64_t doneBytes;
  uint32_t fileCount;
  uint32_t filesDone;
  uint32_t speed;           /* bytes per second */
  int64_t elapsedSeconds;   /* of the job's current run */
  int64_t remainingSeconds;
  uint32_t percent;
  uint32_t currentIndex;    /* file entry being fetched */
  uint64_t currentSize;
  uint64_t currentDone;
  int64_t currentSpeed;
  int64_t currentRemainingSeconds;
  uint32_t currentPercent;
  char currentName[DL_PROGRESS_NAME_SIZE]; /* at most 65 characters, NUL-padded */
} DlJobProgress;

typedef struct DlJobSizeInfo {
  uint32_t fileCount;
  uint64_t totalBytes;
} DlJobSizeInfo;

typedef struct DlFileDoneRecord {
  uint32_t fileCount;   /* of the job's progress record at the time */
  uint32_t filesDone;   /* the job's finished-file counter after this file */
  char text[DL_FILE_DONE_TEXT_SIZE]; /* "<downloader text>,<path>", NUL-terminated */
} DlFileDoneRecord;

typedef struct DlJobResult {
  uint32_t fileCount;
  uint32_t value1;
  uint32_t value2;
} DlJobResult;

typedef struct DlJobError {
  uint32_t code;
  char* text; /* the application's buffer (DlGetJobErrorLength bytes), or null */
} DlJobError;

typedef struct DlDataBuffer {
  void* data;    /* the application's buffer */
  uint64_t size; /* its size in bytes */
} DlDataBuffer;

DL_STATIC_ASSERT(sizeof(DlJobProgress) == 160, "DlJobProgress is 160 bytes");
DL_STATIC_ASSERT(offsetof(DlJobProgress, elapsedSeconds) == 32, "DlJobProgress layout");
DL_STATIC_ASSERT(offsetof(DlJobProgress, currentSize) == 56, "DlJobProgress layout");
DL_STATIC_ASSERT(offsetof(DlJobProgress, currentName) == 92, "DlJobProgress layout");
DL_STATIC_ASSERT(sizeof(DlJobSizeInfo) == 16, "DlJobSizeInfo is 16 bytes");
DL_STATIC_ASSERT(sizeof(DlFileDoneRecord) == 1032, "DlFileDoneRecord is 1032 bytes");
DL_STATIC_ASSERT(sizeof(DlJobResult) == 12, "DlJobResult is 12 bytes");
DL_STATIC_ASSERT(sizeof(DlJobError) == 16, "DlJobError is 16 bytes on 64-bit");
DL_STATIC_ASSERT(sizeof(DlDataBuffer) == 16, "DlDataBuffer is 16 bytes on 64-bit");

/* ---- Entry points ----------------------------------------------------------------------- */

/* Starts the library thread and waits for it (bounded). 518 when already initialised (also after
 * a failed start, until DlFinalize). */
DL_API uint32_t DlInitialize(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue);
/* runElevated is kept for the engine start; nothing is ever elevated on this platform. */
DL_API uint32_t DlInitializeEx(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue,
                               uint8_t runElevated);
/* Always 512, also when never initialised. */
DL_API uint32_t DlFinalize(void);
/* The user value of the last DlInitialize (a value, not a result); 0 after DlFinalize. */
DL_API uintptr_t DlGetUserValue(void);

DL_API uint32_t DlFetchData(const char* url);
DL_API uint32_t DlGetFetchedDataSize(uint64_t* size);
DL_API uint32_t DlGetFetchedData(DlDataBuffer* io);

DL_API uint32_t DlAddSizeCheckUrl(const char* fileListLine);
DL_API uint32_t DlStartSizeCheck(void);
DL_API uint32_t DlGetSizeCheckTotal(uint64_t* total);

DL_API uint32_t DlSetEngineTag(const char* text);

DL_API uint32_t DlCreateJob(DlJob* inOut, const char* code, const char* name);
DL_API uint32_t DlSetJobEngineFlag(DlJob job);
/* The size is given as two halves, low first; it must be positive or exactly -1 (not known). */
DL_API uint32_t DlAddJobFile(DlJob job, const char* urlList, const char* folder, const char* name,
                             uint32_t sizeLow, int32_t sizeHigh, uint32_t flag);
DL_API uint32_t DlStartJob(DlJob job, uint8_t highSpeed);
DL_API uint32_t DlStopJob(DlJob job, uint32_t unused);
DL_API uint32_t DlDeleteJob(DlJob job);

DL_API uint32_t DlGetJobProgress(DlJob job, DlJobProgress* out);
DL_API uint32_t DlGetJobSizeInfo(DlJob job, DlJobSizeInfo* out);
DL_API uint32_t DlGetJobFileDone(DlJob job, DlFileDoneRecord* out);
DL_API uint32_t DlGetJobResult(DlJob job, DlJobResult* out);
DL_API uint32_t DlGetJobErrorLength(DlJob job, uint32_t* length);
DL_API uint32_t DlGetJobError(DlJob job, DlJobError* io);

DL_API uint32_t DlAnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll);
DL_API uint32_t DlGetJobBytesNeeded(DlJob job, uint64_t* bytes);
/* Needs no initialisation. 512 when neededBytes is not positive or the free space exceeds it. */
DL_API uint32_t DlCheckFreeSpace(const char* path, uint32_t neededLow, int32_t neededHigh);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* DLLIB_DLLIB_H_ */
