// TObjectList: frees the objects it owns as they leave the list.
#include <Contnrs.hpp>

TObjectList::~TObjectList() {
    // Cleared here, while Notify is still this class's: the base destructor's
    // clearing would no longer free anything.
    Clear();
}

void TObjectList::Notify(Pointer Ptr, TListNotification Action) {
    if (ownsObjects_ && Action == lnDeleted)
        delete static_cast<TObject*>(Ptr);
    TList::Notify(Ptr, Action);
}
