#pragma once

#include <QListWidget>
#include <QStyledItemDelegate>

#include "exclusion/exclusion.h"

// Gives every entry of a list the same height, as the window's lists have.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(int height, QObject* parent);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int m_height;
};

// The list with a check box per entry, laid out in columns that continue to
// the right. A click on an entry or its check box, a mark toggled with the
// space bar and a change of the selected entry by keyboard each report one
// `userClick`; marks set by the program report nothing.
class CheckListBox : public QListWidget {
    Q_OBJECT
public:
    // Entries `entryHeight` high; a column is as wide as the list.
    explicit CheckListBox(int entryHeight, QWidget* parent = nullptr);

    bool isChecked(int row) const;

Q_SIGNALS:
    void userClick();

private:
    int m_entryHeight;
    bool m_clickToggled = false; // this mouse click already reported its toggle

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The check list as the exclusion operations see it.
class CheckListMarks : public exclusion::MarkList {
public:
    explicit CheckListMarks(CheckListBox& list)
        : m_list(list)
    {
    }
    int count() const override;
    bool checked(int k) const override;
    void setChecked(int k, bool on) override;
    void clear() override;
    void append(const QString& text, bool checked) override;

private:
    QListWidgetItem& entry(int k) const;
    CheckListBox& m_list;
};
