/*
 * Finds bitmaps, icons and dialog templates by numeric id across several modules. Lookups walk
 * ResourceChain, which lists the thread's current module first, then the application module, then
 * the registered modules in order. The registries live in one mutex-guarded store, while the
 * current module is kept per thread and switched by ResourceScope.
 */
#include "platform/mfc/resources.h"

#include <QFile>

#include <map>
#include <mutex>

namespace platform::mfc {

namespace {

thread_local WString t_current;

struct Store {
    std::mutex m;
    WString app;
    std::vector<WString> modules;
    std::map<std::pair<WString, UINT>, DLGTEMPLATE> templates;
    std::map<WString, QString> dirs;
};

Store& S() {
    // Allocated once and not deleted, so it stays usable while other static objects are being
    // destroyed.
    static Store* s = new Store;
    return *s;
}

}  // namespace

// Scopes nest: each one restores the module it found, so they must end in reverse order on the
// same thread.
ResourceScope::ResourceScope(WStringView module) : saved_(t_current) {
    t_current = WString(module);
}

ResourceScope::~ResourceScope() {
    t_current = saved_;
}

WString CurrentResourceModule() {
    return t_current;
}

void SetAppResourceModule(WStringView module) {
    std::lock_guard lock(S().m);
    S().app = WString(module);
}

void RegisterResourceModule(WStringView module) {
    std::lock_guard lock(S().m);
    for (const WString& m : S().modules)
        if (m == module)
            return;
    S().modules.emplace_back(module);
}

std::vector<WString> ResourceChain() {
    std::vector<WString> out;
    // Skips empty names and repeats, so a module that is both current and registered is searched
    // once, at its earlier place.
    auto add = [&](const WString& m) {
        if (m.empty())
            return;
        for (const WString& o : out)
            if (o == m)
                return;
        out.push_back(m);
    };
    add(t_current);
    std::lock_guard lock(S().m);
    add(S().app);
    for (const WString& m : S().modules) add(m);
    return out;
}

QString BitmapPath(WStringView module, UINT id) {
    // Module "Abc" and id 12 give ":/abc/bmp/12.png"; the name is lowercased, so embedded paths
    // must be lowercase.
    return QStringLiteral(":/%1/bmp/%2.png").arg(Q(module).toLower()).arg(id);
}

QString IconPath(WStringView module, UINT id) {
    return QStringLiteral(":/%1/icon/%2.png").arg(Q(module).toLower()).arg(id);
}

void RegisterResourceDir(WStringView module, const QString& dir) {
    // Called before locking, because it takes the same non-recursive mutex and would deadlock
    // otherwise.
    RegisterResourceModule(module);
    std::lock_guard lock(S().m);
    S().dirs[WString(module)] = dir;
}

namespace {
QString DirOf(const WString& module) {
    std::lock_guard lock(S().m);
    auto it = S().dirs.find(module);
    return it == S().dirs.end() ? QString() : it->second;
}
}  // namespace

QPixmap LoadBitmap(UINT id) {
    for (const WString& m : ResourceChain()) {
        // A registered directory is tried before the embedded resource of the same module.
        if (const QString d = DirOf(m); !d.isEmpty()) {
            QPixmap px(QStringLiteral("%1/bmp/%2.png").arg(d).arg(id));
            if (!px.isNull())
                return px;
        }
        const QString p = BitmapPath(m, id);
        if (QFile::exists(p)) {
            QPixmap px(p);
            if (!px.isNull())
                return px;
        }
    }
    return {};
}

QIcon LoadIcon(UINT id) {
    for (const WString& m : ResourceChain()) {
        if (const QString d = DirOf(m); !d.isEmpty()) {
            const QString f = QStringLiteral("%1/icon/%2.png").arg(d).arg(id);
            if (QFile::exists(f))
                return QIcon(f);
        }
        const QString p = IconPath(m, id);
        if (QFile::exists(p))
            return QIcon(p);
    }
    return {};
}

void RegisterDialogTemplate(WStringView module, DLGTEMPLATE t) {
    RegisterResourceModule(module);
    std::lock_guard lock(S().m);
    const UINT id = t.id;
    // Registering the same module and id again replaces the template in place.
    S().templates[{WString(module), id}] = std::move(t);
}

const DLGTEMPLATE* FindDialogTemplate(UINT id) {
    for (const WString& m : ResourceChain()) {
        std::lock_guard lock(S().m);
        auto it = S().templates.find({m, id});
        // The pointer outlives the lock because map nodes do not move and nothing here erases
        // them. The caller does not own it.
        if (it != S().templates.end())
            return &it->second;
    }
    return nullptr;
}

}  // namespace platform::mfc
