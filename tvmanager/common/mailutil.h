// Allocation, text and base64 routines of the mail layer. Allocation failures are logged
// under SENDMAIL and answered with a null pointer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

void* xmalloc(size_t nSize);
void* xcalloc(size_t nCount, size_t nSize);
// Resizes p (allocates when p is null); on failure p stays valid and null is returned.
void* xresize(void* p, size_t nSize);
char* xstrdup(const char* psz);

// The formatted text in a new buffer (free it with free), its length in *npLength when given.
char* Util_formatString(const char* pszFormat, va_list ap, long* npLength);
// The local time tTime (now when 0 or less) as "%a, %d %b %Y %H:%M:%S %z" in the buffer, or null.
char* Util_getRFC822Date(const time_t* tpTime, char* pszBuffer, int nSize);
// Ends the text at its first CR or LF.
void Util_chomp(char* psz);

// Standard base64 of nSize bytes (of the text's length when nSize is 0), in a new buffer; null
// for null input.
char* encode_base64(int nSize, const unsigned char* bpSrc);
// Decodes the text into pDest, at most nDestSize bytes: the bytes written. Characters outside
// the alphabet and '=' are dropped first; a short last group counts as filled with 'A' (so it
// may give up to 3 bytes more than 3/4 of the text's length); '=' in the third or fourth
// place of a group ends it early.
int decode_base64(unsigned char* pDest, size_t nDestSize, const char* pszSrc);
bool is_base64(char c);
