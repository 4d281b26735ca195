// HTResponse: what an app server answered (status line, headers) and the
// state for pulling its body in pieces: by length, chunked, or to the end of
// the connection. Memory comes from the request's MPool; one request thread
// owns it, no lock.
#pragma once

#include <cstdint>

#include "http/htheader.h"

struct MPool;
struct Stream;

// Chunks larger than this are refused as malformed; smaller ones are
// delivered in pieces of at most the content buffer's capacity.
inline constexpr uint64_t kHTMaxChunkSize = uint64_t{1} << 40;

struct HTResponse {
  char* protocol;
  int status;
  char* reason;
  int64_t contentLength;  // -1 when not given
  int64_t remaining;      // body bytes still to read; -1 without a length
  int errorCode;
  int hasError;
  int chunked;
  int bufferCapacity;
  char* contentBuffer;
  int readCount;
  MPool* pool;
  // Packed from slot 0; headerCapacity + 1 slots in the pool, grown on
  // demand up to maxHeaders, the last always empty.
  HTHeader** headers;
  int headerCapacity;
  int headerCount;
  int maxHeaders;
  // Reuse of the connection (see queltaFreeStream).
  int keepAlive;      // the protocol and Connection header allow another request
  int bodyComplete;   // the body was read exactly to its framing end
  int64_t chunkRemaining;  // data bytes of the current chunk not yet delivered
  Stream* stream;          // the head was read from it; the body follows on it
};

HTResponse* htresponseCreate(MPool* pool, int maxHeaders);
void htresponseInit(HTResponse* response);
// 1 when status line and headers of the final answer were read (interim
// 1xx answers other than 101 are read past); 0 on failure (error code set:
// kHTReadFailed when the connection ended or timed out, kHTInvalidFormat for
// an answer that cannot be read as HTTP) and for a 503 (no error code).
// Header lines may end with a lone LF; a folded line is joined to its header.
int htresponseRead(HTResponse* response, Stream* stream);

// The answer to "Expect: 100-Continue", read as htresponseRead reads.
enum {
  kHTContinueFailed = 0,       // error code set as above
  kHTContinueReceived = 1,     // 100 Continue; the response is empty again
  kHTContinueFinalAnswer = 2,  // the server answered instead (a 503 too): its head is in the response
};
int htresponseReadContinue(HTResponse* response, Stream* stream);
int htresponseSetHeader(HTResponse* response, const char* name, const char* value);
const char* htresponseGetHeader(HTResponse* response, const char* name);
HTHeader* htresponseGetHeaderAt(HTResponse* response, int index);
int htresponseGetStatus(HTResponse* response);
const char* htresponseGetReason(HTResponse* response);
const char* htresponseGetProtocol(HTResponse* response);
int64_t htresponseGetContentLength(HTResponse* response);
int htresponseGetErrorCode(HTResponse* response);
int htresponseGetHeaderCount(HTResponse* response);

// The next piece of the body, valid until the next call; *lengthInOut is its
// length, 0 at the framing end and -1 on failure (a body cut short by the
// connection included).
char* htresponseReadBody(HTResponse* response, Stream* stream, int maxBlock, int* lengthInOut);
// The same, except that a body delimited by the connection's end is handed
// on as it arrives (a piece as soon as there is one) instead of in full
// blocks: for a reader that must act on each message of a long-lived answer.
char* htresponseReadBodyAsItArrives(HTResponse* response, Stream* stream, int maxBlock, int* lengthInOut);
// 1 when the first body piece (asked for in blocks of maxBlock) can be read
// without waiting for the app server: the response has no body, or a body by
// length whose first piece has already arrived (in the read buffer or, on a
// plain connection, with the system). Chunked and close-delimited
// bodies say 0.
int htresponseFirstPieceBuffered(const HTResponse* response, int maxBlock);
char* htresponseGetContentBlock(HTResponse* response, Stream* stream, int blockSize, int* lengthInOut);
char* htresponseGetChunk(HTResponse* response, Stream* stream, int* lengthOut);
int htresponseDestroyChunkedFooters(HTResponse* response, Stream* stream);

// Splits a status line into protocol, status number and reason, writing
// terminators into `line`; returns how many of the three fields were found.
int htStatusLineParse(char* line, char** protocol, int* status, char** reason);
