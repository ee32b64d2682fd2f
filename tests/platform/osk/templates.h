// The window markup the agents send, as fixtures for the engine's and the client's tests.
#pragma once

#include <string>
#include <vector>

namespace osktest {

// Holds window markup as UTF-16 strings that tests hand to the engine's CreateWindow: two fixed
// windows, and a message box assembled from a caption, a message and a list of button labels, for
// which the table of button sets can serve as the source. Tests find elements by the IDs in this
// markup and compare visible text literally, so changing either one here changes what they expect.
// The text boxes start empty, and whoever opens the window fills them afterwards.
inline const std::u16string kReaderWindow =
    u"<FlowPanel Padding=\"4\" Background=\"#ECE9D8\" FontFamily=\"Verdana\" FontSize=\"10pt\">\n"
    u"    <DockPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Dravik: for subscribers only</Text>\n"
    u"        </FlowPanel>\n"
    u"        <TextBox Margin=\"5\" ID=\"Entries\" Width=\"480\" Height=\"300\" Dock=\"Top\"/>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Button Margin=\"3\" ID=\"Close\">Close</Button>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</FlowPanel>";

// The Post button's ID differs from its label, Post comment: scripts and events use the ID, while
// a rendering shows the label. Terminal tests step through Author, Comment and Post with Tab, so
// the order of the elements matters too.
inline const std::u16string kCommentForm =
    u"<FlowPanel Padding=\"4\" Background=\"#ECE9D8\" FontFamily=\"Verdana\" FontSize=\"10pt\">\n"
    u"    <DockPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Your name:</Text>\n"
    u"            <TextBox Margin=\"5\" ID=\"Author\" Width=\"250\"></TextBox>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Comment:</Text>\n"
    u"            <TextBox Margin=\"5\" ID=\"Comment\" Width=\"400\" Height=\"120\"></TextBox>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Button Margin=\"3\" ID=\"Post\">Post comment</Button>\n"
    u"            <Button Margin=\"3\" ID=\"Cancel\">Cancel</Button>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</FlowPanel>";

// The buttons of the message box of each type, 0 to 6, in their order.
inline const std::vector<std::vector<std::u16string>> kMessageBoxButtons = {
    {u"Ok"},
    {u"Ok", u"Cancel"},
    {u"Abort", u"Retry", u"Ignore"},
    {u"Yes", u"No", u"Cancel"},
    {u"Yes", u"No"},
    {u"Retry", u"Cancel"},
    {u"Cancel", u"Try Again", u"Continue"},
};

// The message box with its caption, text and buttons filled in, as the client builds it.
inline std::u16string MessageBox(const std::u16string& caption, const std::u16string& message,
                                 const std::vector<std::u16string>& buttons) {
  // Stays empty when no buttons are given, which leaves a box without anything to press.
  std::u16string fragment;
  // The label serves as the ID as well, so a click reports exactly the label: Try Again becomes a
  // button with ID="Try Again". List order is kept in the markup.
  for (const auto& b : buttons)
    fragment +=
        std::u16string(24, u' ') + u"<Button Margin=\"3\" ID=\"" + b + u"\">" + b + u"</Button>\n";
  // Caption and message are inserted as they are, with no escaping, so a caller must pass text
  // that is valid inside markup; a bare < or & would be read as part of it. Neighbouring literals
  // join before any + is applied, so each + has a string object on one side. The buttons land in
  // the innermost element, between two blocks of width 100 docked left and right.
  return u"<Element FontFamily=\"Verdana\" Background=\"Black\">\n"
         u"    <DockPanel Margin=\"10\" Background=\"#ECE9D8\">\n"
         u"        <FlowPanel Margin=\"0\" Padding=\"2,3,2,3\" Background=\"Black\" Dock=\"Top\">\n"
         u"            <Text Foreground=\"White\">" +
         caption +
         u"</Text>\n"
         u"        </FlowPanel>\n"
         u"        <FlowPanel Padding=\"2,3,2,3\" Background=\"#FFFFEE\" Dock=\"Top\">\n"
         u"            <Text Foreground=\"Black\">" +
         message +
         u"</Text>\n"
         u"        </FlowPanel>\n"
         u"        <FlowPanel Margin=\"3,2,3,2\" Dock=\"Bottom\">\n"
         u"            <DockPanel>\n"
         u"                <BoxedElement Dock=\"Left\" Width=\"100\" />\n"
         u"                <BoxedElement Dock=\"Right\" Width=\"100\" />\n"
         u"                <DockPanel Dock=\"Fill\">\n"
         u"                    <BoxedElement Margin=\"3,2,3,2\">\n" +
         fragment +
         u"                    </BoxedElement>\n"
         u"                </DockPanel>\n"
         u"            </DockPanel>\n"
         u"        </FlowPanel>\n"
         u"    </DockPanel>\n"
         u"</Element>\n";
}

}  // namespace osktest
