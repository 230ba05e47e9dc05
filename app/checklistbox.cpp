#include "app/checklistbox.h"

#include <QEvent>
#include <QKeyEvent>
#include <QResizeEvent>

#include <stdexcept>

FixedHeightDelegate::FixedHeightDelegate(int height, QObject* parent)
    : QStyledItemDelegate(parent),
      m_height(height)
{
}

QSize FixedHeightDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(m_height);
    return size;
}

CheckListBox::CheckListBox(int entryHeight, QWidget* parent)
    : QListWidget(parent),
      m_entryHeight(entryHeight)
{
    setItemDelegate(new FixedHeightDelegate(entryHeight, this));
    setFlow(QListView::TopToBottom);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemClicked, this, [this] {
        if (m_clickToggled)
            m_clickToggled = false;
        else
            emit userClick();
    });
}

bool CheckListBox::isChecked(int row) const
{
    const QListWidgetItem* it = item(row);
    return it && it->checkState() == Qt::Checked;
}

void CheckListBox::resizeEvent(QResizeEvent* event)
{
    QListWidget::resizeEvent(event);
    // One column visible at a time; further entries continue to the right.
    setGridSize(QSize(viewport()->width(), m_entryHeight));
}

void CheckListBox::keyPressEvent(QKeyEvent* event)
{
    const int rowBefore = currentRow();
    QListWidget::keyPressEvent(event);
    const int rowAfter = currentRow();
    if (rowAfter >= 0 && rowAfter != rowBefore)
        emit userClick();
}

void CheckListBox::mousePressEvent(QMouseEvent* event)
{
    m_clickToggled = false; // a new click, whatever the last one reported
    QListWidget::mousePressEvent(event);
}

// Check boxes are toggled through here, by mouse and by keyboard. A click on a
// check box neither selects its entry nor reliably emits clicked(); the entry
// is selected here, so the click handler saves the mark that was toggled.
bool CheckListBox::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    const bool before = isChecked(index.row());
    const bool handled = QListWidget::edit(index, trigger, event);
    if (event && index.isValid() && isChecked(index.row()) != before) {
        if (currentRow() != index.row())
            setCurrentRow(index.row());
        // The release that toggled is followed by clicked(): report once.
        m_clickToggled = event->type() == QEvent::MouseButtonRelease;
        emit userClick();
    }
    return handled;
}

int CheckListMarks::count() const
{
    return m_list.count();
}

QListWidgetItem& CheckListMarks::entry(int k) const
{
    QListWidgetItem* it = m_list.item(k);
    if (!it)
        throw std::out_of_range(exclusion::indexErrorText(k).toStdString());
    return *it;
}

bool CheckListMarks::checked(int k) const
{
    return entry(k).checkState() == Qt::Checked;
}

void CheckListMarks::setChecked(int k, bool on)
{
    entry(k).setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void CheckListMarks::clear()
{
    m_list.clear();
}

void CheckListMarks::append(const QString& text, bool checked)
{
    auto* it = new QListWidgetItem(text, &m_list);
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    it->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}
