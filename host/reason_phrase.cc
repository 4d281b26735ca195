/*
 * Maps an HTTP status number to the phrase that follows it in the status line, with a general
 * phrase for numbers not listed.
 */
#include "reason_phrase.h"

const char* httpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Gives a phrase by range, so the result is never null: 206 becomes "OK", 429 "Client Error"
    // and 507 "Server Error". Like the others it is a string literal, which the caller must not
    // free.
    default: return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}
