// String lists.
#include "internal.h"

#include <cstdlib>
#include <cstring>

int StrListCreate(StrList* list) {
    list->Count = 0;
    list->Capacity = STR_LIST_CAPACITY;
    // The zeroed array is already a valid empty list, since its first entry is NULL. An array the
    // list still holds is not freed here.
    list->Items = static_cast<char**>(std::calloc(STR_LIST_CAPACITY + 1, sizeof(char*)));
    if (list->Items == nullptr) {
        list->Capacity = 0;
        return 1;
    }
    return 0;
}

int StrListAppend(StrList* list, const char* text) {
    if (list->Items == nullptr && StrListCreate(list) != 0)
        return 1;
    // One entry is always kept for the NULL that ends the list.
    if (list->Count >= list->Capacity - 1) {
        // From a capacity of 32 the array grows when the 32nd string arrives (Count is 31), to 65
        // pointers.
        u32 capacity = list->Capacity * 2;
        char** grown = static_cast<char**>(std::realloc(list->Items, (capacity + 1) * sizeof(char*)));
        if (grown == nullptr)
            return 1;
        list->Items = grown;
        list->Capacity = capacity;
    }
    // The copy is made before Count moves, so a failure leaves the strings and their closing NULL
    // as they were.
    char* copy = strdup(text);
    if (copy == nullptr)
        return 1;
    list->Items[list->Count++] = copy;
    list->Items[list->Count] = nullptr;
    return 0;
}

void StrListFree(StrList* list) {
    if (list->Items != nullptr) {
        for (char** item = list->Items; *item != nullptr; ++item)
            std::free(*item);
        std::free(list->Items);
    }
    list->Items = nullptr;
    list->Capacity = 0;
    list->Count = 0;
}

char* StrCutLineEnd(char* text) {
    char* end = std::strchr(text, '\n');
    if (end != nullptr)
        *end = 0;
    // This search sees only what the first cut left: "ab\r\n" and "ab\rc\n" both become "ab".
    end = std::strchr(text, '\r');
    if (end != nullptr)
        *end = 0;
    return text;
}
