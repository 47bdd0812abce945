// String lists: a heap array of private string copies ended by a NULL entry, with a count and a
// capacity that doubles. The library keeps the lines of its files and records in them.
#pragma once

#include "ulk_types.h"

#define STR_LIST_CAPACITY 32u

struct StrList {
    char** Items;   // Count strings, then NULL; room for Capacity + 1 pointers
    u32 Capacity;
    u32 Count;
};

// 0, or nonzero when memory runs out (the list is then empty and unallocated).
int StrListCreate(StrList* list);
// Appends a copy of text: 0, or nonzero when memory runs out (the list is unchanged).
int StrListAppend(StrList* list, const char* text);
// Frees every string and the array; the list is left empty and unallocated.
void StrListFree(StrList* list);
// Cuts text at its first line feed and at its first carriage return; returns it.
char* StrCutLineEnd(char* text);
