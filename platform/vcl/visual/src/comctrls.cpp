// Page controls (a Qt tab bar over the active sheet) and progress bars.
#include <QProgressBar>
#include <QTabBar>

#include "ComCtrls.hpp"
#include "qt_controls.h"

namespace {

// Keeps a page control's list of sheets, its active sheet and a Qt tab bar in step, and shows a
// clamped value in a Qt progress bar. A sheet joins or leaves through TTabSheet::SetPageControl,
// which changes both its parent and the page list. Changes to pages, captions or tab visibility
// end in TPageControl::SyncNativeWidget, which rebuilds the tab bar from pages_. Clicks come the
// other way, through TabClicked, and syncing_ keeps a rebuild from being taken for a click.
constexpr Integer kTabHeight = 21;

} // namespace

// ---- TTabSheet ----

TTabSheet::TTabSheet(TComponent* AOwner) : TWinControl(AOwner) {
    // A new sheet stays hidden until ShowActivePage finds it to be the active page.
    SetVisible(false);
}

// Leaves the page list and the parent while the object is still a TTabSheet, so pages_ keeps no
// pointer to a dead sheet.
TTabSheet::~TTabSheet() {
    SetPageControl(nullptr);
}

void TTabSheet::SetPageControl(TPageControl* pageControl) {
    if (pageControl == pageControl_)
        return;
    // RemovePage clears pageControl_, SetParent moves the control, and InsertPage comes last so
    // that the sheet is already a child when it gets its bounds and may become active.
    if (pageControl_ != nullptr)
        pageControl_->RemovePage(this);
    SetParent(pageControl);
    if (pageControl != nullptr)
        pageControl->InsertPage(this);
}

void TTabSheet::SetParentComponent(TComponent* parent) {
    // A page control as parent must also list the sheet in pages_; SetParent alone would make it a
    // child without a tab.
    if (auto* pageControl = dynamic_cast<TPageControl*>(parent)) {
        SetPageControl(pageControl);
    } else {
        TWinControl::SetParentComponent(parent);
    }
}

void TTabSheet::SetTabVisible(bool value) {
    if (value == tabVisible_)
        return;
    tabVisible_ = value;
    if (pageControl_ == nullptr)
        return;
    if (!value && pageControl_->activePage_ == this) {
        // The next visible page takes over, as the VCL's page control does.
        TTabSheet* next = nullptr;
        // Takes the first visible page in page order, not the neighbour: with A, B and C shown and
        // B active, hiding B activates A. If no other tab is visible, next stays null and no sheet
        // is shown.
        for (TTabSheet* page : pageControl_->pages_) {
            if (page != this && page->tabVisible_) {
                next = page;
                break;
            }
        }
        pageControl_->SetActivePage(next);
    }
    // Also needed when the sheet was not active, because its tab still has to appear or vanish.
    pageControl_->SyncNativeWidget();
}

Integer TTabSheet::PageIndex() const {
    if (pageControl_ == nullptr)
        return -1;
    auto& pages = pageControl_->pages_;
    return Integer(std::find(pages.begin(), pages.end(), this) - pages.begin());
}

// Counts just the visible tabs before this one, which is the numbering the tab bar uses. With A, a
// hidden B and C, sheet C has PageIndex 2 but TabIndex 1.
Integer TTabSheet::TabIndex() const {
    if (pageControl_ == nullptr || !tabVisible_)
        return -1;
    Integer index = 0;
    for (TTabSheet* page : pageControl_->pages_) {
        if (page == this)
            return index;
        if (page->tabVisible_)
            ++index;
    }
    return -1;
}

void TTabSheet::CaptionChanged() {
    TWinControl::CaptionChanged();
    if (pageControl_ != nullptr)
        pageControl_->SyncNativeWidget();
}

// ---- TPageControl ----

TPageControl::TPageControl(TComponent* AOwner) : TWinControl(AOwner) {
    SetBounds(0, 0, 289, 193);
    SetTabStop(true);
}

// Once pageControl_ is null, SetPageControl(nullptr) in a sheet's destructor returns at once.
TPageControl::~TPageControl() {
    // The sheets go as children; they must not tell a page control that is going.
    for (TTabSheet* page : pages_)
        page->pageControl_ = nullptr;
    pages_.clear();
    activePage_ = nullptr;
}

TTabSheet* TPageControl::Pages(Integer index) const {
    if (index < 0 || index >= PageCount())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return pages_[size_t(index)];
}

void TPageControl::InsertPage(TTabSheet* page) {
    pages_.push_back(page);
    page->pageControl_ = this;
    // SetActivePage rejects a page whose pageControl_ is not this one, hence the assignment above.
    // During loading no page is activated, which leaves the choice to a stored ActivePage or,
    // failing that, to Loaded.
    if (activePage_ == nullptr && page->tabVisible_ && !ComponentState().Contains(csLoading)) {
        SetActivePage(page);
    } else {
        ShowActivePage();
    }
}

void TPageControl::RemovePage(TTabSheet* page) {
    pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
    page->pageControl_ = nullptr;
    // When the active page leaves, the first visible page left takes over, or none; OnChange does
    // not fire.
    if (activePage_ == page) {
        activePage_ = nullptr;
        for (TTabSheet* other : pages_) {
            if (other->tabVisible_) {
                activePage_ = other;
                break;
            }
        }
    }
    ShowActivePage();
}

// Ignores a page of another page control or one with a hidden tab; nullptr is accepted and hides
// the sheets. Fires no events, unlike TabClicked.
void TPageControl::SetActivePage(TTabSheet* page) {
    if (page != nullptr && (page->pageControl_ != this || !page->tabVisible_))
        return;
    activePage_ = page;
    ShowActivePage();
}

Integer TPageControl::ActivePageIndex() const {
    return activePage_ != nullptr ? activePage_->PageIndex() : -1;
}

void TPageControl::SetActivePageIndex(Integer index) {
    // An index out of range clears the active page, whereas Pages throws for it.
    SetActivePage(index >= 0 && index < PageCount() ? pages_[size_t(index)] : nullptr);
}

TRect TPageControl::AlignRect() const {
    // Leaves room for the tab bar plus a 2-pixel margin. A client area of 289 by 193 gives (2, 23,
    // 287, 191), a sheet of 285 by 168.
    return Rect(2, kTabHeight + 2, ClientWidth() - 2, ClientHeight() - 2);
}

void TPageControl::ShowActivePage() {
    TRect display = AlignRect();
    for (TTabSheet* page : pages_) {
        page->SetBounds(display.Left, display.Top, display.Width(), display.Height());
        page->SetVisible(page == activePage_);
    }
    SyncNativeWidget();
}

void TPageControl::Loaded() {
    TWinControl::Loaded();
    // Runs if loading set no active page: the first page with a visible tab is taken.
    if (activePage_ == nullptr) {
        for (TTabSheet* page : pages_) {
            if (page->tabVisible_) {
                activePage_ = page;
                break;
            }
        }
    }
    ShowActivePage();
}

void TPageControl::TabClicked(Integer tabIndex) {
    // Rebuilding the bar makes Qt emit currentChanged; those signals are not user clicks and must
    // not change the page or fire events.
    if (syncing_)
        return;
    TTabSheet* chosen = nullptr;
    for (TTabSheet* page : pages_) {
        if (page->TabIndex() == tabIndex)
            chosen = page;
    }
    if (chosen == nullptr || chosen == activePage_)
        return;
    bool allow = true;
    // The tab bar has already moved to the clicked tab, but activePage_ is still the old page, so
    // a handler can look at it and refuse.
    OnChanging(this, allow);
    if (!allow) {
        SyncNativeWidget(); // the tab bar goes back to the page still shown
        return;
    }
    SetActivePage(chosen);
    OnChange(this);
}

TNativeWidget* TPageControl::CreateNativeWidget() {
    auto* widget = new vcl::qt::ControlWidget(this);
    auto* tabs = new QTabBar(widget);
    // SyncNativeWidget finds the bar by this name, so the two must match.
    tabs->setObjectName("tabs");
    tabs->setDrawBase(false);
    QObject::connect(tabs, &QTabBar::currentChanged, tabs, [this](int index) { TabClicked(index); });
    return new TNativeWidget(widget);
}

void TPageControl::SyncNativeWidget() {
    TWinControl::SyncNativeWidget();
    TNativeWidget* native = NativeWidgetIfMade();
    if (native == nullptr || !native->widget)
        return;
    auto* tabs = native->widget->findChild<QTabBar*>("tabs");
    if (tabs == nullptr)
        return;
    syncing_ = true;
    // The bar is rebuilt from visible pages in page order, which keeps its indexes equal to
    // TabIndex().
    while (tabs->count() > 0)
        tabs->removeTab(0);
    for (TTabSheet* page : pages_) {
        if (page->tabVisible_)
            tabs->addTab(QString::fromStdString(page->Caption()));
    }
    tabs->setCurrentIndex(activePage_ != nullptr ? activePage_->TabIndex() : -1);
    tabs->setGeometry(2, 0, std::max(0, Width() - 4), kTabHeight);
    syncing_ = false;
}

// ---- TProgressBar ----

TProgressBar::TProgressBar(TComponent* AOwner) : TWinControl(AOwner) {
    SetBounds(0, 0, 150, 16);
}

void TProgressBar::SetMin(Integer value) {
    min_ = value;
    SetPosition(position_);
}

void TProgressBar::SetMax(Integer value) {
    max_ = value;
    SetPosition(position_);
}

void TProgressBar::SetPosition(Integer value) {
    // std::clamp needs its lower limit not above its upper one. With min 50 and max 10 the upper
    // limit becomes 50, so the position is 50. A position cut by a limit is not restored when the
    // limit is widened later.
    position_ = std::clamp(value, min_, std::max(min_, max_));
    SyncNativeWidget();
}

TNativeWidget* TProgressBar::CreateNativeWidget() {
    return new TNativeWidget(new QProgressBar);
}

void TProgressBar::SyncNativeWidget() {
    TWinControl::SyncNativeWidget();
    TNativeWidget* native = NativeWidgetIfMade();
    auto* bar = native != nullptr ? qobject_cast<QProgressBar*>(native->widget.data()) : nullptr;
    if (bar == nullptr)
        return;
    // The range goes first because QProgressBar ignores a value outside its current range.
    bar->setRange(min_, std::max(min_, max_));
    bar->setValue(position_);
    bar->setTextVisible(false);
}

// ImageIndex is accepted under its name, but the empty handler discards the value.
static const auto registerTabSheet =
    RegisterPublishedClass<TTabSheet, TWinControl>("TTabSheet")
        .Property("TabVisible", &TTabSheet::SetTabVisible)
        .Reference("PageControl", &TTabSheet::SetPageControl)
        .Define("ImageIndex", [](TTabSheet*, TReader&, const TFormValue&) {});
// SetActivePage ignores a sheet that is not yet in pages_, so this reference takes effect only
// once the sheet has been inserted.
static const auto registerPageControl = RegisterPublishedClass<TPageControl, TWinControl>("TPageControl")
                                            .Reference("ActivePage", &TPageControl::SetActivePage)
                                            .Event("OnChange", &TPageControl::OnChange)
                                            .Event("OnChanging", &TPageControl::OnChanging);
static const auto registerProgressBar = RegisterPublishedClass<TProgressBar, TWinControl>("TProgressBar")
                                            .Property("Min", &TProgressBar::SetMin)
                                            .Property("Max", &TProgressBar::SetMax)
                                            .Property("Position", &TProgressBar::SetPosition)
                                            .Property("Smooth", &TProgressBar::SetSmooth);
