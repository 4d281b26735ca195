// Allocation and string routines of the ESI processor. Every failure is
// logged once here ("ESI: esiMalloc: malloc failure"); callers only pass the
// null on. Strings from these routines are freed with esiFree.
#pragma once

#include <cstddef>

void* esiMalloc(size_t size);
// A copy of text; null for a null text or no memory.
char* esiStrdup(const char* text);
void esiFree(void* pointer);

// a, separator and b joined into a new string. Null when both are null; a
// copy of the one present when the other is null or empty.
char* esiStrcat3(const char* a, char separator, const char* b);

// Replaces the first `c` in text by a terminator and returns the text after
// it; null (text unchanged) when there is none.
char* esiSplitAt(char* text, char c);

// The words of text (separated by blanks, tabs, CRs and LFs) as a
// null-terminated array in one allocation that also holds their characters;
// free it with esiFree. Null when no memory.
char** esiSplitWords(const char* text);
