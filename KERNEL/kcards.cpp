// The walk over the driver's cards: the records of CardList that have a card object.
#include "kservices.h"
#include "cardobj.h"
#include "NT/driverrec.h"

// Walks and searches the linked card records that start at this global's CardList. While the
// global is null, each walk or lookup ends with null. The walk functions start at the list head
// when given null and otherwise go on behind the card passed in.
DriverRecord* TheDriverRecord = nullptr;

CardRecord* NextCardRecord(CardRecord* Record) {
    if (!TheDriverRecord)
        return nullptr;
    CardRecord* record = Record ? Record->NextCard : TheDriverRecord->CardList;
    while (record && !record->CardObject)
        record = record->NextCard;
    return record;
}

TCardObject* NextCardObject(TCardObject* Card) {
    CardRecord* current = Card ? Card->CardRecord : nullptr;
    // Without this exit a card that has no record would restart the walk at the list head.
    if (Card && !current)
        return nullptr;
    CardRecord* next = NextCardRecord(current);
    return next ? next->CardObject : nullptr;
}

// Unlike the walk, this also finds records whose CardObject is still null.
CardRecord* CardRecordByNumber(ULONG CardNumber) {
    if (!TheDriverRecord)
        return nullptr;
    for (CardRecord* record = TheDriverRecord->CardList; record; record = record->NextCard) {
        if (record->CardNumber == CardNumber)
            return record;
    }
    return nullptr;
}

TCardObject* CardObjectByNumber(ULONG CardNumber) {
    CardRecord* record = CardRecordByNumber(CardNumber);
    return record ? record->CardObject : nullptr;
}
