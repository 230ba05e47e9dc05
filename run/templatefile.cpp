#include "run/templatefile.h"

#include "common/error.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <optional>

#include <stdexcept>

namespace run {

namespace {

// Some editors save UTF-16 without a byte-order mark. Batch lines are mostly
// ASCII, so every other byte is zero there; text in the code page never holds
// a zero byte. Gives the byte order, or nothing when the file does not look so.
std::optional<QStringConverter::Encoding> utf16WithoutBom(const QByteArray& bytes)
{
    qsizetype zeroEven = 0, zeroOdd = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes.at(i) == '\0')
            ++(i % 2 ? zeroOdd : zeroEven);
    const qsizetype units = bytes.size() / 2;
    // One stray zero in a short file is no sign yet.
    if (std::max(zeroEven, zeroOdd) < 2)
        return std::nullopt;
    if (2 * zeroOdd >= units && 4 * zeroEven < zeroOdd)
        return QStringConverter::Utf16LE;
    if (2 * zeroEven >= units && 4 * zeroOdd < zeroEven)
        return QStringConverter::Utf16BE;
    return std::nullopt;
}

QString decodeText(const QByteArray& bytes)
{
    QStringConverter::Encoding encoding = QStringConverter::System;
    qsizetype skip = 0;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        encoding = QStringConverter::Utf8;
        skip = 3;
    } else if (bytes.startsWith("\xFF\xFE")) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (const auto utf16 = utf16WithoutBom(bytes)) {
        encoding = *utf16;
    }
    // Stateless: a sequence cut off at the end of the file still yields U+FFFD
    // instead of vanishing; the BOM is skipped by hand so it never reaches the text.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(skip));
    // Qt's UTF-16 decoder lets unpaired surrogates through; they are no text.
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

QStringList decodeTemplate(const QByteArray& bytes)
{
    const QString text = decodeText(bytes);
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // A last line without a line end still counts; a final line end adds none.
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

QStringList readTemplateFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw common::Error(
            QStringLiteral("Cannot open file \"%1\". %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw common::Error(
            QStringLiteral("Cannot read file \"%1\". %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    return decodeTemplate(bytes);
}

} // namespace run
