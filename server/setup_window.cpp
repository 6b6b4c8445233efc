#include "server/setup_window.h"

#include <form.h>
#include <ncurses.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <iostream>
#include <vector>

#include "server/config.h"
#include "server/text.h"

std::string TFrmConfConexao::Gravar(Control& focus) {
    if (edtIpServer.empty()) {
        focus = Control::IpServer;
        return "Informe o IP do Servidor!";
    }
    if (edtDataBaseServer.empty()) {
        focus = Control::DataBaseServer;
        return "Informe o DataBase !";
    }
    HostServer = edtIpServer;
    DataBaseServer = edtDataBaseServer;
    HostDBBexlor = edtIpDBBexlor;
    DataBaseDBBexlor = edtDataBaseDBBexlor;
    return {};
}

namespace {
void SaveFrom(const TFrmConfConexao& w, const std::string& path, const std::string& port = "8170") {
    ConfiguracaoConexao.HostServer = w.HostServer;
    ConfiguracaoConexao.DataBaseServer = w.DataBaseServer;
    ConfiguracaoConexao.HostDBBexlor = w.HostDBBexlor;
    ConfiguracaoConexao.DataBaseDBBexlor = w.DataBaseDBBexlor;
    SaveConfiguration(path, port);
}

// A centred box with the text and an OK button; any of Enter, Esc or Space closes it.
void MessageBox(const std::string& text) {
    int w = static_cast<int>(Utf8ToUtf16(text).size()) + 6;
    if (w < 20) w = 20;
    int h = 6;
    WINDOW* dlg = newwin(h, w, (LINES - h) / 2, (COLS - w) / 2);
    keypad(dlg, TRUE);
    box(dlg, 0, 0);
    mvwaddstr(dlg, 2, 3, text.c_str());
    wattron(dlg, A_REVERSE);
    mvwaddstr(dlg, 4, (w - 6) / 2, "[ OK ]");
    wattroff(dlg, A_REVERSE);
    wrefresh(dlg);
    for (;;) {
        int k = wgetch(dlg);
        if (k == '\n' || k == '\r' || k == KEY_ENTER || k == 27 || k == ' ') break;
    }
    delwin(dlg);
    touchwin(stdscr);
    refresh();
}

std::string FieldText(FIELD* f) {
    return Trim(field_buffer(f, 0));
}

// Draws the window and runs it modally. Returns true when closed by "Gravar".
bool RunWindow(TFrmConfConexao& w) {
    using C = TFrmConfConexao::Control;
    std::setlocale(LC_ALL, "");
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(50);
    // The dialog: 354 x 282 pixels in the original layout, here 46 x 18 cells, centred.
    const int H = 18, W = 52;
    int top = (LINES - H) / 2, left = (COLS - W) / 2;
    if (top < 0) top = 0;
    if (left < 0) left = 0;
    WINDOW* win = newwin(H, W, top, left);
    WINDOW* inner = derwin(win, H - 2, W - 2, 1, 1);
    keypad(win, TRUE);
    box(win, 0, 0);
    mvwaddstr(win, 0, 2, (std::string(" ") + kSetupCaption + " ").c_str());

    struct Row { const char* label; int y; std::string* text; bool upper; };
    Row rows[4] = {{"Endereço do Servidor - \"QUIVAR_ESTOQUE\"", 1, &w.edtIpServer, false},
                   {"DataBase", 4, &w.edtDataBaseServer, true},
                   {"Endereço do Servidor Local - \"DBBEXLORLOC\"", 7, &w.edtIpDBBexlor, false},
                   {"DataBase Local", 10, &w.edtDataBaseDBBexlor, true}};
    std::vector<FIELD*> fields;
    for (auto& r : rows) {
        FIELD* f = new_field(1, 42, r.y, 3, 0, 0);
        set_field_back(f, A_UNDERLINE);
        field_opts_off(f, O_AUTOSKIP);
        field_opts_off(f, O_STATIC);
        set_max_field(f, 255);
        set_field_buffer(f, 0, r.text->c_str());
        fields.push_back(f);
    }
    fields.push_back(nullptr);
    FORM* form = new_form(fields.data());
    set_form_win(form, win);
    set_form_sub(form, inner);
    post_form(form);
    for (auto& r : rows) mvwaddstr(inner, r.y - 1, 3, r.label);
    const int buttonsY = 14;
    auto drawButtons = [&](C focus) {
        if (focus == C::Cancelar) wattron(inner, A_REVERSE);
        mvwaddstr(inner, buttonsY, 3, "[ Cancelar ]");
        wattroff(inner, A_REVERSE);
        if (focus == C::Gravar) wattron(inner, A_REVERSE);
        mvwaddstr(inner, buttonsY, 33, "[  Gravar  ]");
        wattroff(inner, A_REVERSE);
    };
    C focus = C::IpServer;
    bool ok = false, done = false;
    auto focusField = [&](C c) {
        if (static_cast<int>(c) < 4) {
            set_current_field(form, fields[static_cast<std::size_t>(c)]);
            curs_set(1);
        } else {
            curs_set(0);
        }
    };
    auto sync = [&] {
        form_driver(form, REQ_VALIDATION);
        for (int i = 0; i < 4; ++i) *rows[i].text = FieldText(fields[static_cast<std::size_t>(i)]);
    };
    while (!done) {
        drawButtons(focus);
        focusField(focus);
        if (static_cast<int>(focus) < 4) pos_form_cursor(form);
        wrefresh(win);
        int k = wgetch(win);
        int idx = static_cast<int>(focus);
        switch (k) {
            case '\t':
            case KEY_DOWN: focus = static_cast<C>((idx + 1) % 6); break;
            case KEY_BTAB:
            case KEY_UP: focus = static_cast<C>((idx + 5) % 6); break;
            case KEY_LEFT:
                if (idx < 4) form_driver(form, REQ_PREV_CHAR);
                else focus = C::Cancelar;
                break;
            case KEY_RIGHT:
                if (idx < 4) form_driver(form, REQ_NEXT_CHAR);
                else focus = C::Gravar;
                break;
            case 27: done = true; break;  // closing the window: the cancel result
            case '\n':
            case '\r':
            case KEY_ENTER:
                if (idx < 4) {
                    focus = C::Gravar;  // Enter in a box only moves the focus to "Gravar"
                } else if (focus == C::Cancelar) {
                    done = true;
                } else {
                    sync();
                    C fix = focus;
                    std::string msg = w.Gravar(fix);
                    if (msg.empty()) {
                        ok = done = true;
                    } else {
                        MessageBox(msg);
                        redrawwin(win);
                        focus = fix;
                    }
                }
                break;
            case KEY_BACKSPACE:
            case 127:
            case 8:
                if (idx < 4) form_driver(form, REQ_DEL_PREV);
                break;
            case KEY_DC:
                if (idx < 4) form_driver(form, REQ_DEL_CHAR);
                break;
            default:
                if (idx < 4 && k >= 32 && k < 256) {
                    int ch = rows[idx].upper && k >= 'a' && k <= 'z' ? k - 'a' + 'A' : k;
                    form_driver(form, ch);
                }
        }
    }
    unpost_form(form);
    free_form(form);
    for (FIELD* f : fields)
        if (f) free_field(f);
    if (ok) MessageBox(kSetupClosing);
    delwin(inner);
    delwin(win);
    endwin();
    return ok;
}
}  // namespace

bool HaveTerminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::string MissingConfigurationText(const std::string& path) {
    return "Arquivo DOZADENFCE.INI não foi encontrado (" + path +
           ") e não há terminal para a janela de configuração: use "
           "\"dozadenfce --setup ERP_HOST ERP_DB FE_HOST FE_DB\" ou as variáveis "
           "NFCE_ERP_HOST, NFCE_ERP_DB, NFCE_FE_HOST e NFCE_FE_DB.";
}

bool ConfigurationCheck(const std::string& path) {
    if (::access(path.c_str(), F_OK) == 0) {
        LoadConfiguration(path);
        return true;
    }
    if (!HaveTerminal()) {
        std::cout << MissingConfigurationText(path) << std::endl;
        return false;
    }
    TFrmConfConexao w;
    if (RunWindow(w)) SaveFrom(w, path);
    return false;
}

std::string SetupFromArguments(const std::string& path, const std::string& erpHost,
                               const std::string& erpDb, const std::string& feHost,
                               const std::string& feDb, const std::string& port) {
    TFrmConfConexao w;
    w.edtIpServer = erpHost;
    w.edtDataBaseServer = erpDb;
    w.edtIpDBBexlor = feHost;
    w.edtDataBaseDBBexlor = feDb;
    TFrmConfConexao::Control focus{};
    std::string msg = w.Gravar(focus);
    if (!msg.empty()) return msg;
    std::int64_t n = 0;
    if (!port.empty() && (!ParseInt64(port, n) || n < 1 || n > 65535))
        return "Porta inválida: " + port + " (1 a 65535)";
    SaveFrom(w, path, port.empty() ? "8170" : std::to_string(n));
    return {};
}
