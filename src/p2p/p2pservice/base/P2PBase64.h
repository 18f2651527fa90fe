// Base64 variant of the P2P side: alphabet A-Z a-z 0-9 '_' '-', no '='
// padding. Plain functions without state, callable from any thread.
#pragma once

// Writes the text of len bytes and a terminating zero into out. Nothing is
// written for a negative len or outCap or a null out; an empty text when in
// is null or out cannot hold the text and its zero byte (nor 4 characters
// per started group of three bytes).
void P2P_Base64_Encode(const char* in, int len, char* out, int outCap);

// Decodes len characters into at most outCap bytes (whole groups of three,
// while room for one more group remains; a short tail is read as if padded
// with '='); characters outside the alphabet decode as 0. Trailing zero bytes
// are dropped from the result; *outLen receives its length (0 when nothing
// was decoded or an argument is unusable).
void P2P_Base64_Decode(const char* in, int len, char* out, int outCap, int* outLen);
