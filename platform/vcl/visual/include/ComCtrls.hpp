// The ComCtrls unit: page controls with their tab sheets, and progress bars.
#pragma once

#include <vector>

#include "Controls.hpp"

class TPageControl;

using TTabChangingEvent = Closure<void(TObject* Sender, bool& AllowChange)>;

// One page of a page control: its Caption is the tab's text.
class TTabSheet : public TWinControl {
public:
    explicit TTabSheet(TComponent* AOwner);
    ~TTabSheet() override;
    TPageControl* PageControl() const { return pageControl_; }
    void SetPageControl(TPageControl* pageControl);
    // A hidden tab keeps its page in the page control's list, but the page cannot be shown.
    bool TabVisible() const { return tabVisible_; }
    void SetTabVisible(bool value);
    Integer PageIndex() const;
    // The place of the page's tab among the visible tabs, -1 when its tab is hidden.
    Integer TabIndex() const;
    void SetParentComponent(TComponent* parent) override;
    bool Opaque() const override { return true; }

protected:
    void CaptionChanged() override;

private:
    friend class TPageControl;
    TPageControl* pageControl_ = nullptr;
    bool tabVisible_ = true;
};

class TPageControl : public TWinControl {
public:
    explicit TPageControl(TComponent* AOwner);
    ~TPageControl() override;
    Integer PageCount() const { return Integer(pages_.size()); }
    TTabSheet* Pages(Integer index) const;
    TTabSheet* ActivePage() const { return activePage_; }
    // Shows the page (null: none); a page of another control, or with a hidden tab, is refused.
    void SetActivePage(TTabSheet* page);
    Integer ActivePageIndex() const;
    void SetActivePageIndex(Integer index);

    TNotifyEvent OnChange;
    TTabChangingEvent OnChanging;

    TRect AlignRect() const override;
    // Called by the rendering layer when the user picks a tab: OnChanging may refuse, OnChange follows.
    void TabClicked(Integer tabIndex);
    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;
    void Loaded() override;

private:
    friend class TTabSheet;
    void InsertPage(TTabSheet* page);
    void RemovePage(TTabSheet* page);
    void ShowActivePage();
    std::vector<TTabSheet*> pages_;
    TTabSheet* activePage_ = nullptr;
    bool syncing_ = false;
};

class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    Integer Min() const { return min_; }
    Integer Max() const { return max_; }
    Integer Position() const { return position_; }
    void SetMin(Integer value);
    void SetMax(Integer value);
    // Held within Min..Max.
    void SetPosition(Integer value);
    bool Smooth() const { return smooth_; }
    void SetSmooth(bool value) { smooth_ = value; }
    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;

private:
    Integer min_ = 0, max_ = 100, position_ = 0;
    bool smooth_ = false;
};
