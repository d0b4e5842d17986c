// The control channel between VELLIX and a plug-in host child: what one
// side writes the other reads back, and whatever does not fit what the
// reader allows (a short message, a long text, bad UTF-8, a number out of
// range, a length over the cap) is refused rather than parsed.

#include "hosting/ControlChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
    /** The message as the other side receives it. */
    std::unique_ptr<ControlMessage> throughTheWire (const ControlMessage& message)
    {
        // frame() starts with a four-byte length, which the channel reads to cut the stream into
        // messages; fromBytes takes what follows it.
        const auto frame = message.frame();
        return ControlMessage::fromBytes (static_cast<const char*> (frame.getData()) + 4, frame.getSize() - 4);
    }
}

TEST (ControlMessage, FieldsComeBackAsWritten)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.inputBuses.add (juce::AudioChannelSet::disabled());
    layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (3));

    ControlMessage sent (ControlMessage::Kind::prepare);
    // Each add returns the message, so the fields are chained in the order they are later read.
    sent.addInt (-7).addDouble (44100.0).addBool (true).addText (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f")).addBlock ("abc", 3).addLayout (layout);

    auto read = throughTheWire (sent);
    ASSERT_NE (read, nullptr);
    EXPECT_EQ (read->kind(), ControlMessage::Kind::prepare);
    // Fields are read back in the order and with the types they were written; each read is given
    // its allowed range or size.
    EXPECT_EQ (read->readInt (-10, 10), -7);
    EXPECT_EQ (read->readDouble (1.0, 1.0e6), 44100.0);
    EXPECT_TRUE (read->readBool());
    EXPECT_EQ (read->readText (64), juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f"));
    EXPECT_EQ (read->readBlock (3), juce::MemoryBlock ("abc", 3));
    EXPECT_EQ (read->readLayout(), layout);
    // isComplete holds only when every byte was consumed and no read failed.
    EXPECT_TRUE (read->isComplete());
}

TEST (ControlMessage, WhatTheReaderDoesNotAllowIsRefused)
{
    struct Row
    {
        const char* name;
        std::function<void (ControlMessage&)> write;
        std::function<void (ControlMessage&)> read;
    };

    // Each row writes a field and then reads it with limits it breaks. For example, "twelve bytes"
    // is 12 bytes against a limit of 11, and an int of 1000 read as a block length is more than
    // the message holds.
    const Row rows[] = {
        { "int above the range", [] (auto& m) { m.addInt (65); }, [] (auto& m) { m.readInt (0, 64); } },
        { "int below the range", [] (auto& m) { m.addInt (-1); }, [] (auto& m) { m.readInt (0, 64); } },
        { "infinite double", [] (auto& m) { m.addDouble (std::numeric_limits<double>::infinity()); }, [] (auto& m) { m.readDouble (0.0, 1.0e300); } },
        { "not a number", [] (auto& m) { m.addDouble (std::nan ("")); }, [] (auto& m) { m.readDouble (0.0, 1.0); } },
        { "negative tail", [] (auto& m) { m.addDouble (-0.5); }, [] (auto& m) { m.readDouble (0.0, 1.0e6); } },
        { "bool that is neither", [] (auto& m) { m.addInt (2); }, [] (auto& m) { m.readBool(); } },
        { "text over its limit", [] (auto& m) { m.addText ("twelve bytes"); }, [] (auto& m) { m.readText (11); } },
        { "text that is not UTF-8", [] (auto& m) { m.addBlock ("\xff\xfe", 2); }, [] (auto& m) { m.readText (16); } },
        { "int missing", [] (auto& m) { m.addBool (true); }, [] (auto& m) { m.readInt (0, 1); } },
        { "block longer than the message", [] (auto& m) { m.addInt (1000); }, [] (auto& m) { m.readBlock (4096); } },
        { "too many channels on a bus", [] (auto& m) { m.addInt (1).addInt (65); }, [] (auto& m) { m.readLayout(); } },
        { "too many buses", [] (auto& m) { m.addInt (33); }, [] (auto& m) { m.readLayout(); } },
        { "channel type out of range", [] (auto& m) { m.addInt (1).addInt (1).addInt (5000); }, [] (auto& m) { m.readLayout(); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ControlMessage sent (ControlMessage::Kind::answer);
        row.write (sent);
        auto read = throughTheWire (sent);
        ASSERT_NE (read, nullptr);
        row.read (*read);
        // A refused read marks the message invalid instead of returning a usable value.
        EXPECT_FALSE (read->isValid());

        // Once failed, every later read fails as well.
        read->readBool();
        EXPECT_FALSE (read->isComplete());
    }

    // A kind byte of 99 is unknown, so no message is built; zero bytes give no kind at all.
    const char unknownKind[] = { 99, 0 };
    EXPECT_EQ (ControlMessage::fromBytes (unknownKind, sizeof (unknownKind)), nullptr);
    EXPECT_EQ (ControlMessage::fromBytes (unknownKind, 0), nullptr);
}

TEST (ControlChannel, CutsTheStreamIntoMessagesAndRefusesALengthOverTheCap)
{
    int ends[2] {};
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ControlChannel writer (ends[0]), reader (ends[1]);

    // Two messages, the second large enough to arrive in several pieces.
    juce::MemoryBlock large (300000, true);
    ASSERT_TRUE (writer.send (ControlMessage (ControlMessage::Kind::reset)));
    // The large message is sent from another thread, so the reader can drain the socket while it
    // is being written.
    std::thread sender ([&] { writer.send (ControlMessage (ControlMessage::Kind::setState).addBlock (large)); });

    std::vector<std::unique_ptr<ControlMessage>> messages;

    // Up to 200 waits of 50 ms each; every receive must report more until both messages are in.
    for (int i = 0; i < 200 && messages.size() < 2; ++i)
        ASSERT_EQ (reader.receive (messages, 50), ControlChannel::Received::more);

    sender.join();
    ASSERT_EQ (messages.size(), 2u);
    EXPECT_EQ (messages[0]->kind(), ControlMessage::Kind::reset);
    // maximumSize as the limit lets the whole block through, and it must match byte for byte.
    EXPECT_EQ (messages[1]->readBlock (ControlMessage::maximumSize), large);

    // A length over the cap is refused before anything waits for its bytes.
    const std::uint32_t tooLong = ControlMessage::maximumSize + 1;
    // A bare length prefix is written straight to the socket, with no body after it.
    ASSERT_EQ (::write (ends[0], &tooLong, sizeof (tooLong)), (ssize_t) sizeof (tooLong));
    // receive must return malformed at once, from the length alone, instead of waiting a second
    // for a body that never comes.
    EXPECT_EQ (reader.receive (messages, 1000), ControlChannel::Received::malformed);
}

TEST (ControlChannel, TellsWhenTheOtherEndHasGone)
{
    int ends[2] {};
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ControlChannel reader (ends[1]);

    {
        // Destroying the writer closes its end of the pair.
        ControlChannel writer (ends[0]);
    }

    std::vector<std::unique_ptr<ControlMessage>> messages;
    // A closed peer is reported as ended, not as a timeout.
    EXPECT_EQ (reader.receive (messages, 1000), ControlChannel::Received::ended);
    // Sending fails too, once the other end is gone.
    EXPECT_FALSE (reader.send (ControlMessage (ControlMessage::Kind::reset)));
}
