// TPersistent: copying state between objects with Assign and AssignTo.
#include <Classes.hpp>

// Copies by asking the source to write itself into the target; if neither class overrides its
// half, the target's AssignError throws. It throws for a null source too, before Source is
// dereferenced.
void TPersistent::Assign(TPersistent* Source) {
    if (Source == nullptr)
        AssignError(nullptr);
    Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) {
    Dest->AssignError(this);
}

void TPersistent::AssignError(TPersistent* Source) {
    String sourceName = Source ? Source->ClassName() : String("nil");
    throw EConvertError("Cannot assign a " + sourceName + " to a " + ClassName());
}

TPersistent* TPersistent::GetOwner() {
    return nullptr;
}

String TPersistent::GetNamePath() {
    return ClassName();
}
