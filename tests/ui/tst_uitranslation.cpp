// The two-way conversion of static UI texts, how the stored language value
// reads, and Qt's own texts following the language back and forth.

#include "support/testsupport.h"
#include "ui/common/qtdialogtranslation.h"
#include "ui/common/uitranslation.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QScopeGuard>

// Tests three things. The first is how uitranslation::translateUiText converts static UI texts
// between English and Chinese, through pattern rules for channels, image counts and folders and
// through an exact-match table. The second is how storedLanguageIsChinese reads a saved language
// value. The third is how qtdialogtranslation::useChinese retranslates Qt's own button texts. Each
// data-driven slot takes its rows from the matching _data function through QFETCH. The table tests
// read uiTextTable directly, so they must change together with the table. The last test puts the
// language back to English when it ends.
class TestUiTranslation : public QObject {
    Q_OBJECT
private slots:
    void convertsText_data();
    void convertsText();
    void everyRowConvertsBothWaysToItsFirstPair();
    void conversionIsIdempotent();
    void storedLanguage_data();
    void storedLanguage();
    void qtTextsFollowEverySwitch_data();
    void qtTextsFollowEverySwitch();
};

void TestUiTranslation::convertsText_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Channel names.
    QTest::newRow("channel to Chinese") << true << "Channel 3" << "通道3";
    // The channel number is trimmed and read as an integer, so the inner and trailing blanks both
    // go: "Channel  3 " gives 3.
    QTest::newRow("channel number trimmed") << true << "Channel  3 " << "通道3";
    // The number is written back from its integer value, so "07" becomes 7.
    QTest::newRow("channel leading zeros dropped") << true << "Channel 07" << "通道7";
    QTest::newRow("channel not a number") << true << "Channel x" << "Channel x";
    // A number too large for an int is not accepted, and the whole text stays as it was.
    QTest::newRow("channel beyond int") << true << "Channel 99999999999" << "Channel 99999999999";
    QTest::newRow("channel prefix is case-sensitive") << true << "channel 3" << "channel 3";
    QTest::newRow("channel to English") << false << "通道2" << "Channel 2";
    QTest::newRow("channel with blank to English") << false << "通道 12" << "Channel 12";
    QTest::newRow("Chinese channel left alone in Chinese mode") << true << "通道2" << "通道2";
    QTest::newRow("English channel left alone in English mode") << false << "Channel 2" << "Channel 2";

    // Image counts, folders with counts, legacy folders.
    QTest::newRow("image count to Chinese") << true << "(12 images)" << "（12 张图片）";
    // The Chinese count form accepts a blank inside the full-width parenthesis.
    QTest::newRow("image count to English") << false << "（ 12 张图片）" << "(12 images)";
    QTest::newRow("folder count to Chinese") << true << "Intro (12 images)" << "Intro（12 张）";
    QTest::newRow("folder count to English, blanks inside") << false << "Intro（ 12 张）" << "Intro (12 images)";
    // The folder name matches as much as it can, so only the last "(2 images)" is converted and
    // "(1 images)" stays in the name.
    QTest::newRow("folder name takes all it can") << true << "A (1 images) (2 images)" << "A (1 images)（2 张）";
    QTest::newRow("legacy folder to Chinese") << true << "Old (legacy folder, no available image)"
                                              << "Old（旧版目录，无可用图片）";
    QTest::newRow("legacy folder to English") << false << "Old（旧版目录，无可用图片）"
                                              << "Old (legacy folder, no available image)";

    // Table rows: exact, case-sensitive, first row wins.
    QTest::newRow("Clear takes the earlier row") << true << "Clear" << "清除";
    // Two Chinese rows map back to Clear, so a round trip is not always the identity: 清空 gives
    // Clear, and Clear gives 清除.
    QTest::newRow("清空 becomes Clear") << false << "清空" << "Clear";
    QTest::newRow("清除 becomes Clear") << false << "清除" << "Clear";
    QTest::newRow("drawing tip to English") << false << "颜色选择" << "Pick Color";
    QTest::newRow("drawing tip to Chinese") << true << "Pen" << "画笔";
    // Placeholders are not filled in; the template converts only when it appears literally.
    QTest::newRow("template row converts only verbatim") << true << "%1 (%2 images)" << "%1（%2 张）";
    QTest::newRow("filter text") << true << "JSON (*.json);;All Files (*)" << "JSON (*.json);;所有文件 (*)";
    // Table lookups do no trimming, unlike the channel number.
    QTest::newRow("leading blank matches nothing") << true << " Save" << " Save";
    QTest::newRow("lower case matches nothing") << true << "save" << "save";
    QTest::newRow("text with a row inside is not a row") << true << "Save file" << "Save file";
    QTest::newRow("unknown Chinese stays") << false << "未知文字" << "未知文字";

    // Nothing to convert.
    QTest::newRow("empty") << true << "" << "";
    QTest::newRow("blanks") << false << "   " << "   ";
    QTest::newRow("tab and newline") << true << "\t\n" << "\t\n";
}

void TestUiTranslation::convertsText()
{
    QFETCH(bool, chinese);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(uitranslation::translateUiText(text, chinese), expected);
}

void TestUiTranslation::everyRowConvertsBothWaysToItsFirstPair()
{
    const QList<uitranslation::UiTextPair>& table = uitranslation::uiTextTable();
    // The row count is fixed, so adding or removing a table row means changing this number.
    QCOMPARE(table.size(), 143);
    for (int i = 0; i < table.size(); ++i) {
        const uitranslation::UiTextPair& row = table[i];
        QString firstChinese;
        QString firstEnglish;
        // The row itself is always among the rows scanned, so both expected values end up set.
        // isNull marks "not found yet", and so the first matching row wins, as the converter does.
        for (const auto& other : table) {
            if (firstChinese.isNull() && other.english == row.english)
                firstChinese = other.chinese;
            if (firstEnglish.isNull() && other.chinese == row.chinese)
                firstEnglish = other.english;
        }
        // Rows whose text a pattern rule takes first are not reached verbatim.
        if (row.english.startsWith("Channel ") || row.english.contains(" images)")
            || row.english.contains("(legacy folder"))
            continue;
        QVERIFY2(uitranslation::translateUiText(row.english, true) == firstChinese, qPrintable(row.english));
        QVERIFY2(uitranslation::translateUiText(row.chinese, false) == firstEnglish, qPrintable(row.chinese));
    }
}

void TestUiTranslation::conversionIsIdempotent()
{
    // Widgets are converted on every Show and Polish: a second pass over a
    // converted text must not change it again.
    QStringList texts{"Channel 3", "通道4", "(3 images)", "（3 张图片）", "Intro (2 images)", "Intro（2 张）",
                      "X (legacy folder, no available image)", "Clear", "清空", "Plain text"};
    // Every table text is added in both languages: 10 + 2 × 143 = 296 texts, each checked in both
    // modes.
    for (const auto& row : uitranslation::uiTextTable())
        texts << row.english << row.chinese;
    for (bool chinese : {true, false}) {
        for (const QString& text : texts) {
            const QString once = uitranslation::translateUiText(text, chinese);
            // For example, 清空 in English mode gives Clear, and a second pass must leave Clear as
            // it is.
            QVERIFY2(uitranslation::translateUiText(once, chinese) == once, qPrintable(text));
        }
    }
}

void TestUiTranslation::storedLanguage_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("zh") << "zh" << true;
    QTest::newRow("ZH") << "ZH" << true;
    QTest::newRow("Zh_CN") << "Zh_CN" << true;
    QTest::newRow("zh_cn") << "zh_cn" << true;
    QTest::newRow("en") << "en" << false;
    QTest::newRow("EN") << "EN" << false;
    QTest::newRow("fr") << "fr" << false;
    QTest::newRow("hyphen") << "zh-cn" << false;
    QTest::newRow("leading blank") << " zh" << false;
    QTest::newRow("empty") << "" << false;
}

void TestUiTranslation::storedLanguage()
{
    QFETCH(QString, stored);
    QFETCH(bool, chinese);
    QCOMPARE(uitranslation::storedLanguageIsChinese(stored), chinese);
}

void TestUiTranslation::qtTextsFollowEverySwitch_data()
{
    // The switches are applied in order; only the last one should decide the text.
    QTest::addColumn<QList<bool>>("switches"); // true: Chinese
    QTest::addColumn<QString>("cancel");
    QTest::newRow("English") << QList<bool>{false} << "Cancel";
    QTest::newRow("Chinese") << QList<bool>{true} << "取消";
    QTest::newRow("Chinese, English") << QList<bool>{true, false} << "Cancel";
    QTest::newRow("Chinese, English, Chinese") << QList<bool>{true, false, true} << "取消";
    // Switching to the same language twice must not leave a second Chinese layer behind after the
    // switch to English.
    QTest::newRow("Chinese twice, English") << QList<bool>{true, true, false} << "Cancel";
    QTest::newRow("Chinese, English twice, Chinese") << QList<bool>{true, false, false, true} << "取消";
    QTest::newRow("Chinese, English, Chinese, English") << QList<bool>{true, false, true, false} << "Cancel";
}

void TestUiTranslation::qtTextsFollowEverySwitch()
{
    QFETCH(QList<bool>, switches);
    QFETCH(QString, cancel);
    // The guard runs even when a check fails and returns early, so later rows and tests do not
    // start in Chinese.
    const auto backToEnglish = qScopeGuard([] { qtdialogtranslation::useChinese(false); });

    // Made before any switch, so this box can only follow the language through the change event.
    QDialogButtonBox open(QDialogButtonBox::Cancel); // made before the switches
    for (const bool chinese : switches)
        qtdialogtranslation::useChinese(chinese);
    // Made after the last switch, so its text must already be in the current language with no
    // event loop run.
    QDialogButtonBox made(QDialogButtonBox::Cancel);
    QCOMPARE(made.button(QDialogButtonBox::Cancel)->text(), cancel);
    // The box already open turns with the language-change event Qt posts.
    QTRY_COMPARE(open.button(QDialogButtonBox::Cancel)->text(), cancel);
}

QUORB_TEST_MAIN(TestUiTranslation)
#include "tst_uitranslation.moc"
