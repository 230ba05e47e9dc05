/*
 * Reports the closing of a drop-down as a signal: showPopup raises a flag, and hidePopup emits
 * closeUp only when it finds that flag raised.
 */
#include "app/closeupcombo.h"

CloseUpCombo::CloseUpCombo(QWidget* parent)
    : QComboBox(parent)
{
    setEditable(true);
    // Typed text selects nothing and adds nothing; only list entries count.
    setInsertPolicy(QComboBox::NoInsert);
}

QString CloseUpCombo::selectedText() const
{
    const int index = currentIndex();
    return index < 0 ? QString() : itemText(index);
}

void CloseUpCombo::selectEntry(const QString& text)
{
    setCurrentIndex(findText(text, Qt::MatchFixedString));
}

void CloseUpCombo::replaceItems(const QStringList& items)
{
    clear();
    addItems(items);
    setCurrentIndex(-1);
}

void CloseUpCombo::showPopup()
{
    m_popupShown = true;
    QComboBox::showPopup();
}

void CloseUpCombo::hidePopup()
{
    QComboBox::hidePopup();
    if (!m_popupShown)
        return;
    // Lowered before the signal, so a handler that causes another hidePopup gets no second
    // closeUp.
    m_popupShown = false;
    emit closeUp();
}
