// The web frontend: the engine's windows shown in a browser page that the engine serves
// itself (web_server.h). Each change of the windows is pushed to the page as a state; the
// user's actions come back from it and are played on the engine's thread while the agent
// waits, as the same TypeText, SetCheck, Press and Close that the other frontends call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/osk/frontend.h"
#include "platform/osk/web_server.h"

namespace osk {

// A frontend for one agent on `server` (shared by the agents of an oskd, one at a time).
std::unique_ptr<Frontend> MakeWebFrontend(std::shared_ptr<WebServer> server);

// How the frontend asks to run a hook when the process ends through the Keld's exit service
// (it then ends the page's channel cleanly); null where no Keld is (oskd, tests).
using ProcessEndRegistrar = void (*)(std::function<void()> hook);
void UseProcessEnd(ProcessEndRegistrar registrar);

// The state the page is sent, as JSON:
//   {"gen":N,"ack":SEQ,"ended":BOOL,"input":H,"windows":[WINDOW...]}
//   WINDOW  {"h":H,"parent":H,"root":ELEMENT}
//   ELEMENT {"k":KIND,"p":"0.1.2","id":..,"t":TEXT,"c":CHECK,"m":[l,t,r,b],"pd":[l,t,r,b],
//            "d":DOCK,"w":W,"ht":H,"bg":"#RRGGBB","fg":..,"ff":FONT,"fs":SIZE,"ml":BOOL,
//            "cell":[y,x,h,w],"ch":[ELEMENT...]}
// Optional members are left out when unset. "cell" is the element's box in the engine's own
// layout (layout.h, in character cells, the window measured without a width limit), so the
// page's boxes can be checked against it; "ml" marks a TextBox of more than one row there.
// `skip` leaves out a window that is being destroyed. Text is escaped to ASCII.
std::string WebState(const EngineView& engine, uint64_t gen, uint64_t ack, bool ended,
                     Handle skip = 0);

}  // namespace osk
