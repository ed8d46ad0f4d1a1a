// door/phone_review.h - the screen of what the BBS knows about the caller,
// and the dialogue that replaces one of the two phone numbers in door_info.
#pragma once

namespace door {

// Name, city and both phone numbers, labels in cyan, values in white.
void show_user_info();

// Asks which number to change (1 home, 2 business, anything else nothing)
// and edits a new one in the "(999)999-9999" field; logs 710 or 711.
void change_phone();

}  // namespace door
