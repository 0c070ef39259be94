/* The contract between the program and its log plug-ins.
 *
 * A log plug-in is a shared library named "ovLog_<anything>.so" (on Windows
 * "ovLog_<anything>.dll") in the program's directory that exports, with C
 * linkage,
 *
 *     int32_t ovLog_Write(TLogRecord* record);
 *
 * It is called once with a null record right after loading: the answer is its
 * level mask, and 0 declines (the library is unloaded at once). After that it
 * is called for every record written to the application log, on the writing
 * thread, whatever the record's level: the plug-in filters for itself. Each
 * answer replaces its mask, which the program uses only to tell whether a
 * level is wanted by anybody. The record and the texts it points to are valid
 * only during the call. In records from the program ThreadId is 0, ProcessId,
 * Time and Reserved are undefined, Source is the program's file name and
 * Level the writer's level.
 *
 * A plug-in that throws or faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) inside
 * ovLog_Write is not called again; it stays loaded until the program ends.
 * Plain C; usable from C and C++.
 */
#ifndef MORVEX_LOG_OVLOG_PLUGIN_H
#define MORVEX_LOG_OVLOG_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TLogRecord {
  uint32_t ThreadId;  /* 0 when the writer left it to the sinks */
  uint32_t ProcessId; /* meaningful only when ThreadId is not 0 */
  double Time;        /* local time, days since 1899-12-30 00:00; when ThreadId != 0 */
  uint8_t Reserved[8];
  int32_t SourceLen;  /* bytes of Source */
  const char* Source; /* zero-terminated, but SourceLen counts */
  int32_t TextLen;    /* bytes of Text */
  const char* Text;   /* zero-terminated, but TextLen counts */
  int32_t Level;      /* set of level bits; 0 means "always" */
} TLogRecord;

typedef int32_t (*ovLog_WriteProc)(TLogRecord* record);

/* The name of the export the program looks up. */
#define OVLOG_WRITE_NAME "ovLog_Write"

/* Marks the export in a plug-in's source:
 *   OVLOG_EXPORT int32_t ovLog_Write(TLogRecord* record) { ... } */
#if defined(_WIN32) && defined(__cplusplus)
#define OVLOG_EXPORT extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define OVLOG_EXPORT __declspec(dllexport)
#elif defined(__cplusplus)
#define OVLOG_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define OVLOG_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
}
#endif

#endif /* MORVEX_LOG_OVLOG_PLUGIN_H */
