/*
 * Checks how the bytes of a template file become a list of text lines. run::decodeTemplate() is
 * fed byte arrays directly, which covers the choice of encoding, the line ends and invalid input,
 * while run::readTemplateFile() is tested on real files for the way from disk and for its errors.
 * Decoding doesn't fail on bad bytes: they turn into U+FFFD and the rest of the text is kept.
 */
#include "run/templatefile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

// Writes each UTF-16 code unit as two bytes in the order asked for, whatever the byte order of the
// machine. For U+00E4 that is E4 00 in little endian and 00 E4 in big endian. No BOM is added;
// callers put one in front where they need it.
QByteArray utf16(const QString& text, bool littleEndian)
{
    QByteArray out;
    for (QChar c : text) {
        const char lo = char(c.unicode() & 0xFF);
        const char hi = char(c.unicode() >> 8);
        if (littleEndian) {
            out.append(lo);
            out.append(hi);
        } else {
            out.append(hi);
            out.append(lo);
        }
    }
    return out;
}

} // namespace

class TstTemplateFile : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void longLine();
    void readsFile();
    void missingFileNamesIt();
};

void TstTemplateFile::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    const QString umlaut = QString::fromUtf8("\xC3\xA4");
    // The BOM must not end up in the first line, and the final line end doesn't open an empty
    // third line.
    QTest::newRow("utf8 bom") << QByteArray("\xEF\xBB\xBFmodel \xC3\xA4\r\nrun $P\r\n")
                              << QStringList {"model " + umlaut, "run $P"};
    QTest::newRow("utf16 le bom") << QByteArray("\xFF\xFE") + utf16("call " + umlaut + "\r\nx $P\r\n", true)
                                  << QStringList {"call " + umlaut, "x $P"};
    QTest::newRow("utf16 be bom") << QByteArray("\xFE\xFF") + utf16("call " + umlaut + "\nx $P", false)
                                  << QStringList {"call " + umlaut, "x $P"};
    // Without a BOM the system code page applies (UTF-8 here).
    QTest::newRow("no bom") << QByteArray("echo \xC3\xA4\nrem") << QStringList {"echo " + umlaut, "rem"};
    // CR, LF and CRLF each end one line. LF followed by CR is two line ends, hence the empty line
    // between d and e.
    QTest::newRow("mixed line ends") << QByteArray("a\rb\nc\r\nd\n\re") << QStringList {"a", "b", "c", "d", "", "e"};
    // Each CRLF closes one line: a, empty, b, empty. Nothing follows the last one, so there is no
    // fifth line.
    QTest::newRow("blank lines kept") << QByteArray("a\r\n\r\nb\r\n\r\n") << QStringList {"a", "", "b", ""};
    QTest::newRow("empty file") << QByteArray() << QStringList {};
    QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF") << QStringList {};
    // The literal is split after \xFF because the b would otherwise be read as another hex digit
    // of the escape. The \xC3 at the end opens a two-byte character that never gets its second
    // byte.
    QTest::newRow("invalid utf8 replaced") << QByteArray("a\xFF"
                                                         "b\r\nc\xC3")
                                           << QStringList {QStringLiteral("a\uFFFDb"), QStringLiteral("c\uFFFD")};
    // The explicit length of 5 is needed, as the constructor would otherwise stop at the NUL. One
    // zero byte in the text must not make it pass for UTF-16.
    QTest::newRow("nul bytes kept") << QByteArray("a\0b\nc", 5) << QStringList {QStringView(u"a\0b", 3).toString(), "c"};
    // Some editors save UTF-16 without a BOM: every other byte is zero.
    QTest::newRow("utf16 le without bom")
        << utf16("call " + umlaut + "\r\nx $P\r\n", true) << QStringList {"call " + umlaut, "x $P"};
    QTest::newRow("utf16 be without bom") << utf16("sh model.sh $P", false) << QStringList {"sh model.sh $P"};
    // After the BOM come 61 00, which is a, and a single 62. That half code unit is replaced
    // rather than dropped.
    QTest::newRow("utf16 odd byte replaced") << QByteArray("\xFF\xFE"
                                                           "a\0b",
                                                           5)
                                             << QStringList {QStringLiteral("a\uFFFD")};
    // Four cases in 12 bytes: the BOM, a high surrogate without its partner, x, a valid pair for
    // U+1F600, and a low surrogate on its own. Only the two unpaired ones are replaced.
    QTest::newRow("utf16 lone surrogate replaced") << QByteArray("\xFF\xFE"
                                                                 "\x00\xD8"
                                                                 "x\0"
                                                                 "\x3D\xD8\x00\xDE"
                                                                 "\x00\xDC",
                                                                 12)
                                                   << QStringList {QStringLiteral("\uFFFDx\U0001F600\uFFFD")};
}

void TstTemplateFile::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QCOMPARE(run::decodeTemplate(bytes), lines);
}

void TstTemplateFile::longLine()
{
    // 4 MiB without a line end: the line must come back whole, neither cut nor split at some
    // buffer size.
    const QByteArray line(4 * 1024 * 1024, 'x');
    const QStringList lines = run::decodeTemplate(line + "\r\nend");
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).size(), line.size());
    QCOMPARE(lines.at(1), QStringLiteral("end"));
}

void TstTemplateFile::readsFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath("model.bat"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("\xFF\xFE") + utf16("model.exe -id $P\r\necho done", true));
    // Closing flushes the buffered bytes to disk before the file is read again by name.
    f.close();
    QCOMPARE(run::readTemplateFile(f.fileName()), (QStringList {"model.exe -id $P", "echo done"}));
}

void TstTemplateFile::missingFileNamesIt()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("nosuch.bat");
    try {
        run::readTemplateFile(path);
        QFAIL("no error for a missing file");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromStdString(e.what());
        // The user needs both the path and the system's reason to find the mistake, so the message
        // must hold both.
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains("No such file"), qPrintable(message));
    }
    // A folder is no template either.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, run::readTemplateFile(dir.path()));
}

QTEST_GUILESS_MAIN(TstTemplateFile)
#include "tst_templatefile.moc"
