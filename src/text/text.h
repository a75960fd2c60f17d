// The text room's chief header: what the other rooms use of it, gathered by
// concern.
//
//   ascii.h           case folding, white space, the words of a line, and a
//                     byte-exact search
//   word_at_a_time.h  a text's bytes eight at a time, in one load
//   pair_summary.h    the 64-bit summary of a text's byte pairs, the quick "no"
//                     before a search
//   byte_sum.h        the sum of every byte of a file, however it was cut
//   text_stream.h     the line reader and the writer over a file
//   line_walk.h       a file's lines as the reader counts them, each with its
//                     offset and the key of all but its first character
//   line_feeds.h      the line feeds of 64 bytes as the bits of one word
//
// The room's own files, and its tests, include only the part they need.
#ifndef MSGPICK_TEXT_TEXT_H_
#define MSGPICK_TEXT_TEXT_H_

#include "text/ascii.h"
#include "text/byte_sum.h"
#include "text/line_feeds.h"
#include "text/line_walk.h"
#include "text/pair_summary.h"
#include "text/text_stream.h"
#include "text/word_at_a_time.h"

#endif  // MSGPICK_TEXT_TEXT_H_
