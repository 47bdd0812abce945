// Intrusive doubly linked queues. The caller serialises access. A dequeued link has both
// pointers NULL, which lets TorvDequeueLe refuse an element that was already taken off.
#include "base_core.h"

void TorvInitializeQueue(TorvQueue* queue) {
    queue->Head = nullptr;
    queue->Tail = nullptr;
    queue->Count = 0;
}

void TorvEnqueue(TorvQueue* queue, TorvQueueLink* link) {
    link->Next = nullptr;
    link->Prev = queue->Tail;
    if (queue->Tail != nullptr) {
        queue->Tail->Next = link;
    } else {
        queue->Head = link;
    }
    queue->Tail = link;
    queue->Count++;
}

TorvQueueLink* TorvDequeue(TorvQueue* queue) {
    TorvQueueLink* head = queue->Head;
    if (head != nullptr) {
        TorvDequeueLe(queue, head);
    }
    return head;
}

void TorvDequeueLe(TorvQueue* queue, TorvQueueLink* link) {
    if ((link->Prev == nullptr && queue->Head != link) ||
        (link->Next == nullptr && queue->Tail != link)) {
        TorvBaseAbort("TorvDequeueLe: element %p is not on queue %p", static_cast<void*>(link),
                      static_cast<void*>(queue));
    }
    if (link->Prev != nullptr) {
        link->Prev->Next = link->Next;
    } else {
        queue->Head = link->Next;
    }
    if (link->Next != nullptr) {
        link->Next->Prev = link->Prev;
    } else {
        queue->Tail = link->Prev;
    }
    link->Next = nullptr;
    link->Prev = nullptr;
    queue->Count--;
}
