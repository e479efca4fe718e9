/*
 * Supplies the CSS text that the shell's components place in their own style elements. The rules
 * run from sizes on the root, through the bars and their buttons and tabs, to the settings window.
 * A page may carry the sheet several times at once, for instance from SettingsWindow and the
 * SettingsGeneral inside it; equal copies give the same look. Elements find their rules by class
 * name alone, so a class renamed here must also be renamed where elements are built, such as
 * omnera-set-head in the settings window or omnera-on on its look buttons.
 */
#include "omnera/ui/style.hpp"

namespace omnera::ui {

// The bar sizes stand both in the root properties and as plain numbers: the header's 44px height
// is also the toolbar's sticky top, and with a toolbar the root reports 44 + 38 = 82px. Change
// them together. Order matters too: the omnera-icon rule has the same specificity as the general
// button rule and sets width and padding only because it comes later, and a chosen tab keeps its
// look under the pointer for the same reason. The window's height limit takes off 48px, the
// backdrop's 24px padding twice. Each fallback colour is repeated at every use.
const std::string_view SHARED_STYLE = R"CSS(
:root{--omnera-toolbar-h:38px;--omnera-header-h:44px}
:root:has(.omnera-toolbar){--omnera-header-h:calc(44px + var(--omnera-toolbar-h))}
.omnera-header,.omnera-toolbar{display:flex;align-items:center;box-sizing:border-box;
  border-bottom:1px solid var(--omnera-line,#2a2f3a);background:var(--omnera-bar,#1a1d24);
  color:var(--omnera-text,#e6e8ec);font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;
  font-size:13px;line-height:1;-webkit-user-select:none;user-select:none}
.omnera-header{justify-content:flex-end;gap:14px;height:44px;padding:0 10px 0 16px;flex-shrink:0;
  position:sticky;top:0;z-index:30}
.omnera-toolbar{gap:10px;height:38px;padding:0 10px;overflow:hidden;position:sticky;top:44px;z-index:29}
.omnera-toolbar .omnera-spacer{flex:1}
.omnera-right{display:flex;align-items:center;gap:4px;flex-shrink:0}
.omnera-header .omnera-btn,.omnera-toolbar .omnera-btn{display:inline-flex;align-items:center;justify-content:center;
  gap:5px;height:28px;padding:0 10px;box-sizing:border-box;border:1px solid transparent;border-radius:6px;
  background:transparent;color:var(--omnera-text,#e6e8ec);font-family:inherit;font-size:12.5px;font-weight:500;
  white-space:nowrap;text-decoration:none;cursor:pointer}
.omnera-header .omnera-btn:hover:not(:disabled),.omnera-toolbar .omnera-btn:hover:not(:disabled){
  background:var(--omnera-hover,rgba(255, 255, 255, 0.06));border-color:var(--omnera-line,#2a2f3a)}
.omnera-header .omnera-btn:disabled,.omnera-toolbar .omnera-btn:disabled{opacity:0.5;cursor:default}
.omnera-header .omnera-btn.omnera-on,.omnera-toolbar .omnera-btn.omnera-on{color:var(--omnera-accent,#6ea8fe);
  border-color:var(--omnera-accent,#6ea8fe)}
.omnera-btn.omnera-icon{width:30px;padding:0}
.omnera-btn.omnera-icon svg{width:16px;height:16px;fill:none;stroke:currentColor;stroke-width:1.75;
  stroke-linecap:round;stroke-linejoin:round}
.omnera-btn.omnera-model{gap:0}
.omnera-tabs{display:flex;align-items:center;gap:2px}
.omnera-header .omnera-tab,.omnera-toolbar .omnera-tab{display:inline-flex;align-items:center;gap:6px;height:28px;
  padding:0 11px;border:0;border-radius:6px;background:transparent;color:var(--omnera-muted,#8a909c);
  font-family:inherit;font-size:12.5px;font-weight:500;white-space:nowrap;cursor:pointer}
.omnera-header .omnera-tab:hover,.omnera-toolbar .omnera-tab:hover{color:var(--omnera-text,#e6e8ec);
  background:var(--omnera-hover,rgba(255, 255, 255, 0.06))}
.omnera-header .omnera-tab.omnera-on,.omnera-toolbar .omnera-tab.omnera-on{color:var(--omnera-text,#e6e8ec);
  background:var(--omnera-hover,rgba(255, 255, 255, 0.06));box-shadow:inset 0 -2px 0 var(--omnera-accent,#6ea8fe)}
.omnera-detail{font-size:11.5px;color:var(--omnera-muted,#8a909c);white-space:nowrap;overflow:hidden;
  text-overflow:ellipsis;min-width:0;flex-shrink:1}
.omnera-flag{width:18px;height:12px;border-radius:2px;flex-shrink:0}
.omnera-set-backdrop{position:fixed;inset:0;z-index:1000;display:flex;align-items:center;justify-content:center;
  padding:24px;background:rgba(0, 0, 0, 0.5)}
.omnera-set-window{outline:none;box-sizing:border-box;width:100%;max-width:480px;max-height:calc(100vh - 48px);
  overflow-y:auto;padding:16px 18px 18px;background:var(--omnera-bar,#1a1d24);color:var(--omnera-text,#e6e8ec);
  border:1px solid var(--omnera-line,#2a2f3a);border-radius:12px;box-shadow:0 16px 48px rgba(0, 0, 0, 0.4);
  font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;font-size:13.5px;line-height:1.5}
.omnera-set-head{display:flex;align-items:center;justify-content:space-between;margin-bottom:8px}
.omnera-set-head h2{margin:0;font-size:17px;font-weight:700}
.omnera-set-close{padding:0 4px;margin:0;border:0;background:transparent;color:var(--omnera-muted,#8a909c);
  font-size:22px;line-height:1;cursor:pointer}
.omnera-set-close:hover{color:var(--omnera-text,#e6e8ec)}
.omnera-set-general{display:flex;flex-direction:column;gap:10px;padding:8px 0}
.omnera-set-row{display:flex;align-items:center;justify-content:space-between;gap:12px}
.omnera-set-label{font-weight:500}
.omnera-set-muted{color:var(--omnera-muted,#8a909c);font-size:12.5px;font-variant-numeric:tabular-nums}
.omnera-set-seg{display:inline-flex;border:1px solid var(--omnera-line,#2a2f3a);border-radius:6px;overflow:hidden}
.omnera-set-seg button{height:28px;padding:0 12px;margin:0;border:0;background:transparent;
  color:var(--omnera-muted,#8a909c);font-family:inherit;font-size:12.5px;cursor:pointer}
.omnera-set-seg button.omnera-on{background:var(--omnera-hover,rgba(255, 255, 255, 0.06));
  color:var(--omnera-text,#e6e8ec)}
.omnera-set-actions{display:flex;flex-wrap:wrap;gap:8px;padding:8px 0}
.omnera-set-btn{display:inline-flex;align-items:center;justify-content:center;gap:6px;height:30px;padding:0 12px;
  box-sizing:border-box;border:1px solid var(--omnera-line,#2a2f3a);border-radius:6px;background:transparent;
  color:var(--omnera-text,#e6e8ec);font-family:inherit;font-size:12.5px;font-weight:500;white-space:nowrap;
  cursor:pointer}
.omnera-set-btn:hover:not(:disabled){background:var(--omnera-hover,rgba(255, 255, 255, 0.06))}
.omnera-set-btn:disabled{opacity:0.5;cursor:default}
.omnera-set-btn.omnera-on{color:var(--omnera-accent,#6ea8fe);border-color:var(--omnera-accent,#6ea8fe)}
)CSS";

}  // namespace omnera::ui
