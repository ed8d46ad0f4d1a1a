// door/screening.h - the sysop's three number lists, checked against the
// chosen number (door::callback): NOCALL.DAT (never call), LOCAL.DAT (local
// exchanges and area codes), ZONE.DAT (the calling zone). The lists lie in
// the current directory.
//
// A list is plain text, entries separated by blanks or line ends, each one
// word of at most 39 characters. An entry of at most 5 characters is an
// area code: its characters 1-3 are compared with the number's area code.
// A longer entry in NOCALL.DAT whose characters 1-3 are "000" bars an
// exchange (characters 5-7) in every area code, any other longer entry
// there bars one whole number; a longer entry in LOCAL.DAT or ZONE.DAT is
// compared with area_exchange. All comparisons are byte for byte.
//
// A missing list is created holding "9999", which matches no number (the
// entry "9999" is never read as an area code). A
// list that cannot be created or opened is logged as errno + 200 under the
// check's name, and the check gives its failure answer; so is a list longer
// than a text file may be (platform::text_file_max_bytes), as 227, since a
// scan of part of it could miss the entry that matters.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace door {

enum class screening_list : uint8_t { nocall, local, zone };

// The list's file name ("NOCALL.DAT", ...).
const char* list_file(screening_list list);

// The entries of a list, read as its check reads them, creating nothing:
// 0, 1 when the list does not exist (its check would create it), or a
// negative errno when it cannot be opened or read.
int32_t read_list_entries(screening_list list, std::vector<std::string>& entries);

// Whether the list holds an entry that matches the chosen number, as its
// check decides it, but creating nothing and logging nothing: false when
// the list is missing or cannot be read.
bool list_matches(screening_list list);

// Why an entry can never match a number of the "(999)999-9999" shape, in
// words for the sysop; nullptr when it can. The placeholder a new list
// holds counts as matching nothing.
const char* never_matches(screening_list list, std::string_view entry);

int16_t check_nocall();   // 1: the number must not be called
int16_t check_ld();       // 1: the number is a local call
int16_t check_zone();     // 1: the number is in the calling zone

}  // namespace door
