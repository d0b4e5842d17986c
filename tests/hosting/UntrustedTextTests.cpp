/*
 * Tests the UntrustedText checks that guard the XML and Turtle readers: UTF-8 validity,
 * well-formed references, processing instructions only before the root, bounded nesting, and
 * Turtle tokens and brackets. Most XML cases run twice, once through the single check and once
 * through parseXml. Each text is chosen so that only the check under test can refuse it, so the
 * pair proves parseXml refuses exactly what that check refuses. Binary and file cases drive
 * xmlFromBinary and the file overload of parseXml with hand-built blocks and temporary files. The
 * helpers in the anonymous namespaces build those inputs.
 */
#include "hosting/UntrustedText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
    // One byte sequence for isValidUtf8, with a label for the failure trace and whether it must be
    // accepted.
    struct Utf8Case
    {
        const char* what;
        // Held as std::string rather than a C string so that cases built with an explicit length
        // can carry embedded zero bytes.
        std::string bytes;
        bool valid;
    };

    /** Each text passes the check exactly when it is expected to, and JUCE's
        reader only ever sees those that pass. */
    template <size_t n>
    void expectEachCase (bool (*check) (const juce::String&), const std::pair<const char*, bool> (&cases)[n])
    {
        // The array size is deduced from the argument, so any fixed table of (text, passes) pairs
        // can be passed without a count.
        for (const auto& [text, passes] : cases)
        {
            SCOPED_TRACE (text);
            // The text converts implicitly to juce::String, so the check sees the same characters
            // that parseXml is given on the next line.
            EXPECT_EQ (check (text), passes);
            // parseXml must return a document exactly when the check passes, so a text that passes
            // the check must also get through every other step of parseXml.
            EXPECT_EQ (UntrustedText::parseXml (juce::String (text)) != nullptr, passes);
        }
    }

    // Builds a block in the layout that xmlFromBinary reads. It holds a fixed 32-bit marker, then
    // a stored length, then the raw text with no terminator. The stored length is passed
    // separately from the text so that tests can make it disagree with the data.
    juce::MemoryBlock wrapped (const std::string& text, juce::uint32 storedLength)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        // MemoryOutputStream::writeInt takes an int, so the unsigned length is cast. 0x7fffffff,
        // used for the deep case below, still fits.
        out.writeInt ((int) storedLength);
        out.write (text.data(), text.size());
        return out.getMemoryBlock();
    }
}

// Each case hits one UTF-8 rule: truncated sequences, stray continuations, overlong forms,
// surrogates, code points past U+10FFFF, five-byte forms and zero bytes. The last four cases reach
// the eight-byte ASCII skip and the bytes just after it.
TEST (UntrustedText, Utf8IsCheckedByteByByte)
{
    // The zero-byte cases use the std::string (pointer, length) constructor, because a plain
    // literal would end at the zero.
    const Utf8Case cases[] {
        // clang-format off
        { "plain ASCII",                     "<VELLIX name=\"Pad\"/>",      true },
        { "two, three and four bytes",       "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", true },
        { "empty",                           "",                             true },
        { "lead byte at the end",            "<VELLIZ\xea",                  false },
        { "lead byte without continuation",  "a\xc3(",                       false },
        { "stray continuation byte",         "a\x80z",                       false },
        { "0xff",                            "\xff\xff\xff",                 false },
        { "overlong slash",                  "\xc0\xaf",                     false },
        { "overlong three bytes",            "\xe0\x80\xaf",                 false },
        { "surrogate half",                  "\xed\xa0\x80",                 false },
        { "above U+10FFFF",                  "\xf4\x90\x80\x80",             false },
        { "five-byte form",                  "\xf8\x88\x80\x80\x80",         false },
        { "zero byte inside",                std::string ("a\0b", 3),        false },
        // Long ASCII runs are skipped eight bytes at a time.
        { "long ASCII, then two bytes",      "abcdefghijklmnopq\xc3\xa9rstuvwxyz0123", true },
        { "zero byte in a long ASCII run",   std::string ("abcdefghijklm\0nopqrstuvwxyz", 27), false },
        { "0xff in a long ASCII run",        "abcdefghijklmnopqrs\xffxyz0123456789", false },
        { "lead byte after a long run",      "abcdefghijklmnop\xe2\x82", false },
        // clang-format on
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Data and size are passed explicitly, so an embedded zero byte is counted as input rather
        // than ending the text.
        EXPECT_EQ (UntrustedText::isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid);
    }
}

// Accepted are hex and decimal references, the five predefined names, an unknown name made of
// letters, dots, hyphens and digits, and U+10FFFF itself. Refused are unterminated or empty
// references, non-digits, zero, values past U+10FFFF, a surrogate, a decimal too long for any
// integer, and names that are empty or start with '.' or a space. An '&' directly before a tag is
// refused too.
TEST (UntrustedText, ReferencesMustBeWellFormed)
{
    const std::pair<const char*, bool> cases[] {
        { "<a>&#x41;&#65;&amp;&lt;&gt;&quot;&apos;</a>", true },
        { "<a b=\"&unknown.name-2;\">no references</a>", true },
        { "<a>&#x10FFFF;&#1114111;</a>", true },
        // clang-format off
        { "<a>&#x",                      false },
        { "<a>&#x41",                    false },
        { "<a>&#X;</a>",                 false },
        { "<a>&#;</a>",                  false },
        { "<a>&#12a;</a>",               false },
        { "<a b=\"&#xZ1;\"/>",         false },
        { "<a>&#",                       false },
        { "<a>&#0;</a>",                 false },
        { "<a>&#x110000;</a>",           false },
        { "<a>&#xD800;</a>",             false },
        { "<a>&#99999999999999;</a>",    false },
        { "<a>&;</a>",                   false },
        { "<a>& b</a>",                  false },
        { "<a>&<b>&#x41;</b></a>",       false },
        { "<a>&.x;</a>",                 false },
        // clang-format on
    };

    // Runs each reference case through both hasOnlyWellFormedReferences and parseXml.
    expectEachCase (UntrustedText::hasOnlyWellFormedReferences, cases);
}

// The prolog may hold the XML declaration, comments and other instructions. Escaped "&lt;?" inside
// content is plain text. Each refused case puts a "<?" instruction after the root start tag.
TEST (UntrustedText, ProcessingInstructionsOnlyBeforeTheFirstElement)
{
    const std::pair<const char*, bool> cases[] {
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A/>", true },
        { "<?xml version=\"1.0\"?><!-- note --><?other?><A/>", true },
        // clang-format off
        { "<A>text &lt;?not one?&gt;</A>",                         true },
        { "<A><?pi?>\x04 text</A>",                               false },
        { "<A><B/><?xml version=\"1.0\"?>\x04</A>",             false },
        // clang-format on
    };

    // Runs each case through both hasNoProcessingInstructionInElements and parseXml.
    expectEachCase (UntrustedText::hasNoProcessingInstructionInElements, cases);
}

// First a round trip through JUCE's own copyXmlToBinary, checking that a two-byte UTF-8 character
// in an attribute comes back intact.
TEST (UntrustedText, BinaryWrapperReadsAsJucesDoesForGoodInput)
{
    const std::string text = "<VELLIX name=\"Caf\xc3\xa9\"/>";

    juce::MemoryBlock jucesOwn;
    // Dereferencing parseXML's result is fine here because the literal is known to be well-formed.
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String::fromUTF8 (text.c_str())), jucesOwn);
    const auto fromJuce = UntrustedText::xmlFromBinary (jucesOwn.getData(), (int) jucesOwn.getSize());
    ASSERT_NE (fromJuce, nullptr);
    EXPECT_EQ (fromJuce->getStringAttribute ("name"), juce::String::fromUTF8 ("Caf\xc3\xa9"));

    // A stored length beyond the data reads what is there; a shorter one cuts.
    const auto longer = wrapped (text, 100000);
    // With a stored length of 100000 but only the real text present, the text that is there is
    // still parsed.
    EXPECT_NE (UntrustedText::xmlFromBinary (longer.getData(), (int) longer.getSize()), nullptr);
    // A stored length of 6 keeps only "<VELLI". The result must be null or some element other than
    // VELLIX, never the whole document.
    const auto cut = wrapped (text, 6);
    const auto fromCut = UntrustedText::xmlFromBinary (cut.getData(), (int) cut.getSize());
    EXPECT_TRUE (fromCut == nullptr || ! fromCut->hasTagName ("VELLIX"));

    // A generous length does not rescue text that ends in a UTF-8 lead byte.
    const auto broken = wrapped ("<VELLIZ\xea", 1000);
    EXPECT_EQ (UntrustedText::xmlFromBinary (broken.getData(), (int) broken.getSize()), nullptr);

    // A zero stored length, a block cut to its 8-byte header, and a null pointer with a non-zero
    // size are each refused.
    const auto noLength = wrapped (text, 0);
    EXPECT_EQ (UntrustedText::xmlFromBinary (noLength.getData(), (int) noLength.getSize()), nullptr);
    EXPECT_EQ (UntrustedText::xmlFromBinary (jucesOwn.getData(), 8), nullptr);
    EXPECT_EQ (UntrustedText::xmlFromBinary (nullptr, 100), nullptr);
}

TEST (UntrustedText, FilesAreReadWholeWithinTheirLimit)
{
    // createTempFile only names a fresh path, and the directory is created at that path.
    const auto folder = juce::File::createTempFile ("untrusted");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("index.xml");

    // The 20 bytes are a 3-byte UTF-8 byte-order mark plus the 17-byte element. The mark must be
    // skipped for the tag to read as VELLIX_LIBRARY.
    ASSERT_TRUE (file.replaceWithData ("\xef\xbb\xbf<VELLIX_LIBRARY/>", 20));
    const auto withMark = UntrustedText::parseXml (file);
    ASSERT_NE (withMark, nullptr);
    EXPECT_TRUE (withMark->hasTagName ("VELLIX_LIBRARY"));

    // With a limit of 10 bytes, the 20-byte file is refused whole rather than read in part.
    EXPECT_EQ (UntrustedText::parseXml (file, 10), nullptr);

    // An invalid 0xff byte inside an attribute makes the file overload fail just as the string
    // checks do.
    ASSERT_TRUE (file.replaceWithData ("<A b=\"\xff\"/>", 11));
    EXPECT_EQ (UntrustedText::parseXml (file), nullptr);

    // A document type could name a file to read or declare entities that
    // expand for ever; none of our files has one.
    const auto secret = folder.getChildFile ("secret.txt");
    ASSERT_TRUE (secret.replaceWithText ("hidden"));
    // Both document-type forms are refused, an external SYSTEM name and a self-referencing entity.
    ASSERT_TRUE (file.replaceWithText ("<!DOCTYPE A SYSTEM \"secret.txt\"><A b=\"&e;\"/>"));
    EXPECT_EQ (UntrustedText::parseXml (file), nullptr);
    ASSERT_TRUE (file.replaceWithText ("<!DOCTYPE A [<!ENTITY e \"&e;&e;\">]><A>&e;</A>"));
    EXPECT_EQ (UntrustedText::parseXml (file), nullptr);
    // Comments and CDATA alone are accepted, so the refusal above comes from the document type and
    // not from other markup after '<!'.
    ASSERT_TRUE (file.replaceWithText ("<A><!-- note --><![CDATA[<raw text>]]></A>"));
    EXPECT_NE (UntrustedText::parseXml (file), nullptr);

    // A file that does not exist yields null rather than an empty document.
    EXPECT_EQ (UntrustedText::parseXml (folder.getChildFile ("missing.xml")), nullptr);
    folder.deleteRecursively();
}

namespace
{
    // Reserves the full size up front, so building the 50,000-level strings does not repeatedly
    // regrow.
    std::string repeated (const std::string& part, int times)
    {
        std::string result;
        result.reserve (part.size() * (size_t) times);

        for (int i = 0; i < times; ++i)
            result += part;

        return result;
    }

    /** Elements nested `depth` deep, closed or left open. */
    std::string nestedXml (int depth, bool closed = true)
    {
        // For example, nestedXml (3) is "<a><a><a></a></a></a>", and with closed false it is
        // "<a><a><a>".
        return repeated ("<a>", depth) + (closed ? repeated ("</a>", depth) : std::string());
    }
}

// The first three cases show that real state passes, that exactly maximumNesting levels pass, and
// that one more is refused. The rest check that the depth count follows JUCE's own tokenising of
// tags, quotes, comments and CDATA, so no text can hide elements from the count.
TEST (UntrustedText, XmlNestedDeeperThanTheBoundIsRefusedBeforeJucesReaderRecursesIntoIt)
{
    // Read from UntrustedText, so the cases follow the bound if it changes.
    constexpr int bound = UntrustedText::maximumNesting;

    const std::pair<std::string, bool> cases[] {
        { "<VELLIX><PARAMETERS><PARAM id=\"master\" value=\"0.7\"/></PARAMETERS>"
          "<SLOT index=\"0\"><PLUGIN name=\"x\"/><STATE>abc</STATE></SLOT></VELLIX>",
          true },
        // clang-format off
        { nestedXml (bound),                                                  true },
        { nestedXml (bound + 1),                                              false },
        // JUCE 7.0.5 overflows its stack at about 50,000 levels; refused unread.
        { nestedXml (50000),                                                  false },
        { nestedXml (50000, false),                                           false },
        // Siblings, closed elements and "/>" never add up.
        { "<r>" + repeated ("<a/>", 5000) + repeated ("<b></b>", 5000) + "</r>", true },
        { "<r>" + repeated ("<a x=\"1\" y='2'/>", 1000) + "</r>",            true },
        // "/>" outside a start tag closes nothing.
        { "<r>" + repeated ("<a>/>", bound) + "</r>",                         false },
        { "<r>" + repeated ("<a x=\"/\">", bound) + "</r>",                   false },
        // Quoted values may hold '>' and '<'; the tag still ends where JUCE ends it.
        { "<r>" + repeated ("<a x=\"<b> />\"/>", 1000) + "</r>",              true },
        { "<r>" + repeated ("<a x='\">'>", bound) + "</r>",                   false },
        // Markup in comments and CDATA is text, never elements.
        { "<r><!--" + nestedXml (bound + 1, false) + "--></r>",               true },
        { "<r><![CDATA[" + nestedXml (bound + 1, false) + "]]></r>",          true },
        { "<r><!-- <a> -->" + nestedXml (bound) + "</r>",                     false },
        // Closing tags without an opening one cannot buy depth.
        { "<r>" + repeated ("</x>", 1000) + nestedXml (bound + 1) + "</r>",   false },
        // clang-format on
        // A quote opens a value only after name=. JUCE ends a tag at anything
        // else and reads what follows as the parent's content, elements and
        // all: no quote may hide them.
        // clang-format off
        { "<r><a x\"" + nestedXml (bound + 1, false) + "\"/></r>",            false },
        { "<r><a '" + nestedXml (bound + 1, false) + "'/></r>",                false },
        { "<r><a x=\"1\"=\"" + nestedXml (bound + 1, false) + "\"/></r>",     false },
        { "<r><a \xe2\x86\x92=\"" + nestedXml (bound + 1, false) + "\"/></r>", false },
        // Nor a section opened by the '<' JUCE read in place of '='.
        { "<r><a x<![CDATA[" + nestedXml (bound + 1, false) + "]]>/></r>",    false },
        // Names and spacing as JUCE reads them: letters beyond ASCII, spaces
        // around '=', comments between attributes.
        { "<r>" + repeated ("<\xc3\xa9>", bound + 1) + "</r>",                 false },
        { "<r>" + repeated ("<a x = 'v' <!-- c --> y=\"w\">", bound + 1) + "</r>", false },
        { "<r><a x = 'v' <!-- c --> y=\"<b>\" /></r>",                        true },
        // clang-format on
    };

    for (const auto& [text, passes] : cases)
    {
        // The trace keeps only the first 80 characters, because some cases run to hundreds of
        // kilobytes.
        SCOPED_TRACE (text.substr (0, 80));
        // Converted with an explicit byte length so that multibyte names such as "\xc3\xa9" are
        // read as UTF-8.
        const auto string = juce::String::fromUTF8 (text.data(), (int) text.size());
        EXPECT_EQ (UntrustedText::hasShallowXmlNesting (string), passes);
        // parseXml must refuse the deep cases itself, before JUCE's recursive reader is reached.
        EXPECT_EQ (UntrustedText::parseXml (string) != nullptr, passes);
    }

    // The same bound for JUCE's binary wrapper, as sounds are read.
    const auto deep = wrapped (nestedXml (60000), 0x7fffffff);
    EXPECT_EQ (UntrustedText::xmlFromBinary (deep.getData(), (int) deep.getSize()), nullptr);
}

// Turtle gets a separate byte-level check: tokens must be closed, brackets must match, nesting is
// bounded and UTF-8 is valid. Text inside strings, IRIs, comments and escapes never counts as
// brackets.
TEST (UntrustedText, TurtleIsCheckedForClosedTokensMatchedBracketsAndBoundedNesting)
{
    constexpr int bound = UntrustedText::maximumNesting;

    // What JUCE's LV2 host writes for a plug-in's state.
    const std::string written = "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                                "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                                "<urn:juce:stateString>\n"
                                "\ta pset:Preset ;\n"
                                "\tlv2:port [\n"
                                "\t\tlv2:symbol \"gain\" ;\n"
                                "\t\tpset:value 0.5\n"
                                "\t] ;\n"
                                "\tstate:state [\n"
                                "\t\t<urn:fixture#state> \"\"\"3.abc\"\"\"^^atom:String\n"
                                "\t] .\n";

    // Nesting at exactly maximumNesting passes and one more level is refused. 100,000 parentheses,
    // or unclosed square brackets, are refused without being read.
    const std::pair<std::string, bool> cases[] {
        // clang-format off
        { written,                                                                true },
        { "",                                                                     true },
        { "<urn:a> <urn:b> (1 (2 3) [ <urn:c> 4 ]) .",                            true },
        // clang-format on
        { "<urn:a> <urn:b> " + repeated ("[ <urn:p> ", bound) + "1" + repeated (" ]", bound) + " .", true },
        { "<urn:a> <urn:b> " + repeated ("[ <urn:p> ", bound + 1) + "1" + repeated (" ]", bound + 1) + " .", false },
        // The LV2 libraries bundled with JUCE overflow at about 100,000.
        { "<urn:a> <urn:b> " + repeated ("(", 100000) + repeated (")", 100000) + " .", false },
        // clang-format off
        { "<urn:a> <urn:b> " + repeated ("[", 100000),                          false },
        // Brackets inside strings, IRIs and comments are text.
        { "<urn:a> <urn:b> \"[[[(((\" , '((' , \"\"\"]]]\"\"\" , '''(''' .",   true },
        { "<urn:a[[[> <urn:b> 1 . # ((((( [[[\n",                                 true },
        { "<urn:a> <urn:b> \"\"\"a \"quoted\" \"\" line\nand more\"\"\"\" .",     true },
        { "<urn:a> <urn:b> \"say \\\"[\\\"\" , \"\" , '' .",                      true },
        { "<urn:a> <urn:b> ex:local\\#name .",                                    true },
        // Unclosed or mismatched.
        { "<urn:a> <urn:b> [ <urn:c> 1 ) .",                                      false },
        { "<urn:a> <urn:b> ] .",                                                  false },
        { "<urn:a> <urn:b> ( 1 .",                                                false },
        { "<urn:a> <urn:b> \"open .",                                             false },
        { "<urn:a> <urn:b> \"line\nbreak\" .",                                    false },
        { "<urn:a> <urn:b> \"\"\"long and open\"\" .",                            false },
        { "<urn:a> <urn:b> \"ends in an escape\\",                                false },
        { "<urn:a <urn:b> 1 .",                                                   false },
        { "<urn:a> <urn:b> 1 . <urn:open",                                        false },
        // Malformed UTF-8 reaches the reader's string code otherwise.
        { "<urn:a> <urn:b> \"caf\xc3\" .",                                        false },
        { "<urn:a> <urn:b> \"caf\xc3\xa9\" .",                                    true },
        // The reader stops at the first zero byte; what follows is never read.
        { std::string ("<urn:a> <urn:b> 1 .\0((((\xff", 24),                      true },
        { std::string ("<urn:a> <urn:b> ( 1\0) .", 23),                           false },
        // clang-format on
    };

    for (const auto& [text, passes] : cases)
    {
        SCOPED_TRACE (text.substr (0, 80));
        // Given raw bytes and a size. The two zero-byte cases show that only what comes before the
        // first zero is judged: the trailing "((((\xff" is ignored, while "( 1" before the zero is
        // unclosed and refused.
        EXPECT_EQ (UntrustedText::isSoundTurtle (text.data(), text.size()), passes);
    }
}
