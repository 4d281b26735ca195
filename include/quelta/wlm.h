/*
 * The interface between the plug-in and an external workload-management
 * library: a shared library named by the configuration's WLMLibrary property
 * that chooses, for every request, the app servers to try and their order.
 *
 * A library exports four entry points by these names, with C linkage:
 *
 *   void    qplInit(QplInitRecord* record);          once, when first loaded
 *   void    qplGetServerList(QplRequestRecord* rec); once per request
 *   void    qplTerm(void);                           bound, never called
 *   int32_t qplHelloWorld(const void* logger);       at DEBUG and above only
 *
 * A library lacking any of them is not used. The plug-in loads a library
 * once per process and never unloads it: a configuration reload that names
 * the same file uses the same, already initialised library, and one that
 * names another file loads that one while requests of the old configuration
 * still call the first. qplGetServerList is called from many request
 * threads at once, each with its own record: the library must be safe for
 * that. The records belong to the plug-in and are valid only during the call.
 *
 * Build a library against this header alone (C or C++); nothing else of the
 * plug-in is needed. See examples/wlm/.
 */
#ifndef QUELTA_WLM_H
#define QUELTA_WLM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How many servers a request record holds. */
#define QPL_MAX_SERVERS 16
/* The size of a server entry's host field, terminating NUL included: a host
 * name has at most QPL_HOST_SIZE - 1 bytes. */
#define QPL_HOST_SIZE 256

/* Protocol codes of a server entry. */
#define QPL_PROTOCOL_HTTP 1
#define QPL_PROTOCOL_HTTPS 2

/* Scheme codes of the browser's request. */
#define QPL_SCHEME_HTTPS 1
#define QPL_SCHEME_HTTP 2

/* Results of qplGetServerList. Any other value is an error: the request
 * fails with 500. */
#define QPL_RESULT_OK 0
#define QPL_RESULT_DECLINE (-1)

/* Log levels of QplLogFunc: QPL_LOG_TRACE lines are written only when the
 * plug-in's LogLevel is Trace; lines of every other level are always written,
 * marked TRACE. A message is one line; the plug-in adds the time stamp. */
#define QPL_LOG_TRACE 1
#define QPL_LOG_INFO 2

/* Writes one line to the plug-in's log, printf style. Callable from any
 * thread, also outside the calls of the plug-in. */
typedef void (*QplLogFunc)(int32_t level, const char* format, ...);

/* Handed to qplInit. */
typedef struct QplInitRecord {
  /* In: the path of the configuration file that named the library. */
  const char* configFile;
  /* Out: 0 when the library is ready; any other value leaves the plug-in's
   * own routing in force. */
  int32_t result;
  /* In: the plug-in's log. */
  QplLogFunc log;
} QplInitRecord;

/* One app server to try. */
typedef struct QplServerEntry {
  /* Host name or address, NUL-terminated within the field. */
  char host[QPL_HOST_SIZE];
  /* 1 to 65535. */
  int32_t port;
  /* QPL_PROTOCOL_HTTPS for TLS; QPL_PROTOCOL_HTTP, or any other code, for
   * plain HTTP. */
  int32_t protocol;
} QplServerEntry;

/* Handed to qplGetServerList, one per request. */
typedef struct QplRequestRecord {
  /* In: the browser's request. Texts are NUL-terminated; queryString is
   * null when the request has none. */
  const char* uri;          /* decoded path, without the query */
  const char* host;         /* host the browser named ("localhost" if none) */
  int32_t port;             /* port the browser addressed */
  const char* protocol;     /* "HTTP/1.1", "HTTP/1.0" */
  int32_t scheme;           /* QPL_SCHEME_HTTPS or QPL_SCHEME_HTTP */
  const char* method;       /* "GET", "POST", ... */
  const char* queryString;
  /* In: how many entries servers holds (QPL_MAX_SERVERS). */
  int32_t serverCapacity;
  /* Out: the number of entries filled, at most serverCapacity; the plug-in
   * tries servers[0] first, the next one when an attempt fails in a way that
   * allows another server. In: 0. */
  int32_t serverCount;
  /* Out: QPL_RESULT_OK with the list filled, QPL_RESULT_DECLINE when the
   * library does not serve the request, anything else on an error. In: 0. */
  int32_t result;
  /* In: the plug-in's log. */
  QplLogFunc log;
  QplServerEntry servers[QPL_MAX_SERVERS];
} QplRequestRecord;

typedef void (*QplInitFunc)(QplInitRecord* record);
typedef void (*QplGetServerListFunc)(QplRequestRecord* record);
typedef void (*QplTermFunc)(void);
typedef int32_t (*QplHelloWorldFunc)(const void* logger);

#ifdef __cplusplus
}
#endif

#endif /* QUELTA_WLM_H */
