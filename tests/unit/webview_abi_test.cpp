// The interface declarations against the published interface tables: each
// method the launcher calls must land in its published slot, and each IID
// must be the published one.
#include "webview.h"
#include "webview2.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

// Calls through the recorder may be devirtualised speculatively to the only
// implementation the compiler knows; that guarded path is never taken.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

namespace kalnora {
namespace {

using namespace wv2;

// An object whose interface table records which slot was called. On x64
// the caller cleans up its arguments, so one probe fits every method.
int lastSlot = -1;

// Each N makes a separate function with its own address and its own constant to store, so the
// entry that was reached identifies itself. Only the object pointer is declared; whatever else the
// caller passes is left unread, which is why null and dummy arguments will do in the calls below.
template <int N>
HRESULT STDMETHODCALLTYPE probe(void*) {
    lastSlot = N;
    return S_OK;
}

// The pack expands in order, so entry N holds probe<N>: for an index sequence of 3 the result is
// {probe<0>, probe<1>, probe<2>}. The slot check rests on index and recorded number being equal.
template <size_t... N>
constexpr std::array<void*, sizeof...(N)> probes(std::index_sequence<N...>) {
    return {reinterpret_cast<void*>(&probe<static_cast<int>(N)>)...};
}

// Laid out as a COM object looks from outside: its first word points to the interface table. The
// table pointer must stay the first member, and the struct must have no virtual functions, or
// calls would go through the wrong word.
struct slotRecorder {
    const void* const* table;
};

// The highest slot expected below is 48, so 64 entries leave room for declarations that have
// drifted upwards. A call to a slot above 63 would read past the array, so the table has to grow
// with the interfaces. It is const and not constexpr because a reinterpret_cast cannot be part of
// a constant expression.
const auto probeTable = probes(std::make_index_sequence<64>());

// No object of type Interface exists behind the returned pointer, so only virtual calls through it
// make sense. The static is one per Interface type, but all of them point to the same probeTable.
// Slots 0 to 2 are probes as well: AddRef or Release here would count nothing and just overwrite
// lastSlot.
template <class Interface>
Interface* recorder() {
    static slotRecorder object{probeTable.data()};
    return reinterpret_cast<Interface*>(&object);
}

// The reset to -1 keeps a call that reaches no probe from passing with the number of the call
// before it. For Controller.Close the compiler fetches entry 24 of the table, probe<24> stores 24,
// and 24 is returned.
template <class Interface, class Call>
int slotOf(Call call) {
    lastSlot = -1;
    call(recorder<Interface>());
    return lastSlot;
}

// Slots 0 to 2 belong to IUnknown, so an interface's own methods start at 3. A derived interface
// goes on counting where its base ends: the Controller entries reach 25, the Controller2 entry is
// 27 and those of Controller3 are 31 and 35. A method added to or dropped from a base therefore
// moves the slots of everything derived from it.
TEST(WebView2Interfaces, MethodsSitInTheirPublishedSlots) {
    // Its value does not matter, since the probe never reads it; put_Bounds just needs some RECT
    // to be called with.
    RECT r{};
    // The slot is recorded while the array is being initialised, so all the calls have been made
    // before the first comparison. The method text serves only the failure message.
    struct check {
        const char* method;
        int slot, expected;
    };
    // The generic lambdas take their pointer type from slotOf's template argument, so the
    // interface is named once per entry. If the declaration of get_Source were lost, Navigate
    // would record 4 instead of 5, and each later ICoreWebView2 entry would come out one too low
    // as well. Methods that are not called still need a placeholder in the declaration to hold
    // their slot.
    const check checks[] = {
        {"Environment.CreateCoreWebView2Controller",
         slotOf<ICoreWebView2Environment>([](auto* i) { i->CreateCoreWebView2Controller(nullptr, nullptr); }), 3},
        {"Controller.put_Bounds", slotOf<ICoreWebView2Controller>([&](auto* i) { i->put_Bounds(r); }), 6},
        {"Controller.MoveFocus",
         slotOf<ICoreWebView2Controller>([](auto* i) { i->MoveFocus(moveFocusProgrammatic); }), 12},
        {"Controller.NotifyParentWindowPositionChanged",
         slotOf<ICoreWebView2Controller>([](auto* i) { i->NotifyParentWindowPositionChanged(); }), 23},
        {"Controller.Close", slotOf<ICoreWebView2Controller>([](auto* i) { i->Close(); }), 24},
        {"Controller.get_CoreWebView2",
         slotOf<ICoreWebView2Controller>([](auto* i) { i->get_CoreWebView2(nullptr); }), 25},
        {"Controller2.put_DefaultBackgroundColor",
         slotOf<ICoreWebView2Controller2>([](auto* i) { i->put_DefaultBackgroundColor({}); }), 27},
        {"Controller3.put_ShouldDetectMonitorScaleChanges",
         slotOf<ICoreWebView2Controller3>([](auto* i) { i->put_ShouldDetectMonitorScaleChanges(FALSE); }), 31},
        {"Controller3.put_BoundsMode",
         slotOf<ICoreWebView2Controller3>([](auto* i) { i->put_BoundsMode(boundsUseRawPixels); }), 35},
        {"WebView.get_Settings", slotOf<ICoreWebView2>([](auto* i) { i->get_Settings(nullptr); }), 3},
        {"WebView.get_Source", slotOf<ICoreWebView2>([](auto* i) { i->get_Source(nullptr); }), 4},
        {"WebView.Navigate", slotOf<ICoreWebView2>([](auto* i) { i->Navigate(nullptr); }), 5},
        {"WebView.NavigateToString", slotOf<ICoreWebView2>([](auto* i) { i->NavigateToString(nullptr); }), 6},
        {"WebView.add_NavigationStarting",
         slotOf<ICoreWebView2>([](auto* i) { i->add_NavigationStarting(nullptr, nullptr); }), 7},
        {"WebView.add_NavigationCompleted",
         slotOf<ICoreWebView2>([](auto* i) { i->add_NavigationCompleted(nullptr, nullptr); }), 15},
        {"WebView.add_ProcessFailed", slotOf<ICoreWebView2>([](auto* i) { i->add_ProcessFailed(nullptr, nullptr); }),
         25},
        {"WebView.AddScriptToExecuteOnDocumentCreated",
         slotOf<ICoreWebView2>([](auto* i) { i->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }), 27},
        {"WebView.PostWebMessageAsString",
         slotOf<ICoreWebView2>([](auto* i) { i->PostWebMessageAsString(nullptr); }), 33},
        {"WebView.add_WebMessageReceived",
         slotOf<ICoreWebView2>([](auto* i) { i->add_WebMessageReceived(nullptr, nullptr); }), 34},
        {"WebView.add_NewWindowRequested",
         slotOf<ICoreWebView2>([](auto* i) { i->add_NewWindowRequested(nullptr, nullptr); }), 44},
        {"WebView.add_DocumentTitleChanged",
         slotOf<ICoreWebView2>([](auto* i) { i->add_DocumentTitleChanged(nullptr, nullptr); }), 46},
        {"WebView.get_DocumentTitle", slotOf<ICoreWebView2>([](auto* i) { i->get_DocumentTitle(nullptr); }), 48},
        {"Settings.put_IsStatusBarEnabled",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_IsStatusBarEnabled(FALSE); }), 10},
        {"Settings.put_AreDevToolsEnabled",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_AreDevToolsEnabled(FALSE); }), 12},
        {"Settings.put_AreDefaultContextMenusEnabled",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_AreDefaultContextMenusEnabled(FALSE); }), 14},
        {"Settings.put_AreHostObjectsAllowed",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_AreHostObjectsAllowed(FALSE); }), 16},
        {"Settings.put_IsZoomControlEnabled",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_IsZoomControlEnabled(FALSE); }), 18},
        {"Settings.put_IsBuiltInErrorPageEnabled",
         slotOf<ICoreWebView2Settings>([](auto* i) { i->put_IsBuiltInErrorPageEnabled(FALSE); }), 20},
        {"Settings4.put_IsPasswordAutosaveEnabled",
         slotOf<ICoreWebView2Settings4>([](auto* i) { i->put_IsPasswordAutosaveEnabled(FALSE); }), 26},
        {"Settings4.put_IsGeneralAutofillEnabled",
         slotOf<ICoreWebView2Settings4>([](auto* i) { i->put_IsGeneralAutofillEnabled(FALSE); }), 28},
        {"NavigationStartingArgs.get_Uri",
         slotOf<ICoreWebView2NavigationStartingEventArgs>([](auto* i) { i->get_Uri(nullptr); }), 3},
        {"NavigationStartingArgs.get_IsUserInitiated",
         slotOf<ICoreWebView2NavigationStartingEventArgs>([](auto* i) { i->get_IsUserInitiated(nullptr); }), 4},
        {"NavigationStartingArgs.put_Cancel",
         slotOf<ICoreWebView2NavigationStartingEventArgs>([](auto* i) { i->put_Cancel(TRUE); }), 8},
        {"NavigationStartingArgs.get_NavigationId",
         slotOf<ICoreWebView2NavigationStartingEventArgs>([](auto* i) { i->get_NavigationId(nullptr); }), 9},
        {"NewWindowRequestedArgs.get_Uri",
         slotOf<ICoreWebView2NewWindowRequestedEventArgs>([](auto* i) { i->get_Uri(nullptr); }), 3},
        {"NewWindowRequestedArgs.put_Handled",
         slotOf<ICoreWebView2NewWindowRequestedEventArgs>([](auto* i) { i->put_Handled(TRUE); }), 6},
        {"NewWindowRequestedArgs.get_IsUserInitiated",
         slotOf<ICoreWebView2NewWindowRequestedEventArgs>([](auto* i) { i->get_IsUserInitiated(nullptr); }), 8},
        {"NavigationCompletedArgs.get_IsSuccess",
         slotOf<ICoreWebView2NavigationCompletedEventArgs>([](auto* i) { i->get_IsSuccess(nullptr); }), 3},
        {"NavigationCompletedArgs.get_NavigationId",
         slotOf<ICoreWebView2NavigationCompletedEventArgs>([](auto* i) { i->get_NavigationId(nullptr); }), 5},
        {"WebMessageReceivedArgs.get_Source",
         slotOf<ICoreWebView2WebMessageReceivedEventArgs>([](auto* i) { i->get_Source(nullptr); }), 3},
        {"WebMessageReceivedArgs.TryGetWebMessageAsString",
         slotOf<ICoreWebView2WebMessageReceivedEventArgs>([](auto* i) { i->TryGetWebMessageAsString(nullptr); }), 5},
        {"NavigationStartingHandler.Invoke",
         slotOf<ICoreWebView2NavigationStartingEventHandler>([](auto* i) { i->Invoke(nullptr, nullptr); }), 3},
    };
    // EXPECT lets the loop go on after a mismatch. The first method that is off, followed by a run
    // of others off by the same amount, shows where the declaration went wrong.
    for (const check& c : checks) EXPECT_EQ(c.slot, c.expected) << c.method;
}

// Turns an id into the registry form, with braces and upper-case hex digits, so the expected
// strings below must be in upper case too. All of its characters are ASCII, so narrowing each one
// loses nothing.
std::string text(const GUID& id) {
    // The text takes 38 characters and a terminator, 39 in all, which fits in 40. The zero fill
    // makes the result an empty string if the conversion writes nothing.
    wchar_t buffer[40] = {};
    StringFromGUID2(id, buffer, 40);
    std::string out;
    for (wchar_t* p = buffer; *p; ++p) out += static_cast<char>(*p);
    return out;
}

// QueryInterface tells interfaces apart by these ids alone, so one wrong digit would compile and
// then be refused at run time. Comparing them as text makes a failure show both ids in readable
// form.
TEST(WebView2Interfaces, IdsAreThePublishedOnes) {
    const std::pair<GUID, const char*> ids[] = {
        {ICoreWebView2Environment::iid, "{B96D755E-0319-4E92-A296-23436F46A1FC}"},
        {ICoreWebView2EnvironmentOptions::iid, "{2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}"},
        {ICoreWebView2Controller::iid, "{4D00C0D1-9434-4EB6-8078-8697A560334F}"},
        {ICoreWebView2Controller2::iid, "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
        {ICoreWebView2Controller3::iid, "{F9614724-5D2B-41DC-AEF7-73D62B51543B}"},
        {ICoreWebView2::iid, "{76ECEACB-0462-4D94-AC83-423A6793775E}"},
        {ICoreWebView2Settings::iid, "{E562E4F0-D7FA-43AC-8D71-C05150499F00}"},
        {ICoreWebView2Settings4::iid, "{CB56846C-4168-4D53-B04F-03B6D6796FF2}"},
        {ICoreWebView2WebMessageReceivedEventArgs::iid, "{0F99A40C-E962-4207-9E92-E3D542EFF849}"},
        {ICoreWebView2NavigationStartingEventArgs::iid, "{5B495469-E119-438A-9B18-7604F25F2E49}"},
        {ICoreWebView2NewWindowRequestedEventArgs::iid, "{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}"},
        {ICoreWebView2NavigationCompletedEventArgs::iid, "{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}"},
        {ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::iid, "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
        {ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::iid, "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
        {ICoreWebView2WebMessageReceivedEventHandler::iid, "{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
        {ICoreWebView2NavigationStartingEventHandler::iid, "{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}"},
        {ICoreWebView2NavigationCompletedEventHandler::iid, "{D33A35BF-1C49-4F98-93AB-006E0533FE1C}"},
        {ICoreWebView2NewWindowRequestedEventHandler::iid, "{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}"},
        {ICoreWebView2DocumentTitleChangedEventHandler::iid, "{F5F2B923-953E-4042-9F95-F3A118E1AFD4}"},
        {ICoreWebView2ProcessFailedEventHandler::iid, "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}"},
        {ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::iid,
         "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
    };
    for (const auto& [id, published] : ids) EXPECT_EQ(text(id), published);
}

// What the runtime sees of the launcher's own objects goes through their raw tables too.
using rawGetText = HRESULT(STDMETHODCALLTYPE*)(void*, LPWSTR*);
using rawInvoke = HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*);

// Reads the table pointer from the object's first word and takes entry n from it. There is no
// bounds check, and the caller has to cast the result to the method's true signature, with the
// object itself as the first argument.
void* slot(void* object, int n) { return (*reinterpret_cast<void***>(object))[n]; }

// The calls are made without the C++ interface types, so that the order of the virtual functions
// in the launcher's own classes is tested and not merely assumed. Slot 3 is the first one after
// IUnknown for the options and the handler alike.
TEST(WebView2Interfaces, LauncherObjectsAnswerThroughTheirSlots) {
    comPtr<ICoreWebView2EnvironmentOptions> options(new environmentOptions(L"--remote-debugging-port=9222"));
    LPWSTR arguments = nullptr;
    // ASSERT stops the test here on failure, since the text is looked at on the next line on the
    // assumption that the call succeeded.
    ASSERT_EQ(reinterpret_cast<rawGetText>(slot(options.get(), 3))(options.get(), &arguments), S_OK);
    EXPECT_EQ(takeText(S_OK, arguments), "--remote-debugging-port=9222");
    LPWSTR target = nullptr;
    ASSERT_EQ(reinterpret_cast<rawGetText>(slot(options.get(), 7))(options.get(), &target), S_OK);
    // Here the test asks only that slot 7 hands out some text; the value itself is not pinned.
    EXPECT_FALSE(takeText(S_OK, target).empty());

    int seen = 0;
    // A made-up address that is never dereferenced: the callback only compares it, to see that the
    // pointer comes through the raw call unchanged.
    void* sender = reinterpret_cast<void*>(0x10);
    auto* handler = makeHandler<titleChangedHandler, ICoreWebView2*, IUnknown*>([&](ICoreWebView2* s, IUnknown*) {
        // A call with the right sender adds 1 and one with a wrong sender adds 100. The final
        // value 1 thus means exactly one call with the right pointer: two right calls would give
        // 2, a single wrong one 100.
        seen += s == sender ? 1 : 100;
        return S_OK;
    });
    EXPECT_EQ(reinterpret_cast<rawInvoke>(slot(handler, 3))(handler, sender, nullptr), S_OK);
    EXPECT_EQ(seen, 1);
}

TEST(WebView2Interfaces, HandlersAnswerOnlyTheirOwnInterfaces) {
    auto* handler = makeHandler<navigationStartingHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) { return S_OK; });
    // Starts out as neither null nor a real object, so the checks below can tell that
    // QueryInterface wrote to it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler->QueryInterface(iidUnknown, &out), S_OK);
    // The IUnknown handed out is the same address as the handler itself, so no pointer adjustment
    // is involved.
    EXPECT_EQ(out, handler);
    EXPECT_EQ(handler->QueryInterface(ICoreWebView2NavigationStartingEventHandler::iid, &out), S_OK);
    // The handlers for starting and completed navigations have their Invoke in the same slot, so
    // only the id separates them. Answering to the other's id would let events arrive with
    // arguments of the wrong type.
    EXPECT_EQ(handler->QueryInterface(ICoreWebView2NavigationCompletedEventHandler::iid, &out), E_NOINTERFACE);
    // COM requires the out pointer to be null after a refusal. It held the handler from the query
    // before, so null here proves that it was cleared.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(handler->QueryInterface(ICoreWebView2::iid, &out), E_NOINTERFACE);

    comPtr<ICoreWebView2EnvironmentOptions> options(new environmentOptions(std::wstring()));
    EXPECT_EQ(options->QueryInterface(ICoreWebView2EnvironmentOptions::iid, &out), S_OK);
    // A successful QueryInterface adds a reference that the caller owns, and this gives it back.
    // The cast holds because every COM interface begins with the three IUnknown slots.
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(options->QueryInterface(ICoreWebView2Environment::iid, &out), E_NOINTERFACE);
}

} // namespace
} // namespace kalnora
