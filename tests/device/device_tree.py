#!/usr/bin/python3
"""Android.bp as a device tree takes it.

Reads every cc module of the file with mini-soong's own parser and runs one
of these on all of them, so that a module is covered by being in the file:

  device_tree.py sources BLUEPRINT CMAKE_LIST  each module's srcs are those of
                                               the CMake library of its name
  device_tree.py compile BLUEPRINT             every source compiles under a
                                               device's flags
  device_tree.py format BLUEPRINT              bpfmt has nothing to change
  device_tree.py analysis BLUEPRINT ANALYSIS   Soong's own analysis (the
                                               program soong_analysis/ makes)
                                               accepts the file, and what it
                                               finds missing the tree supplies
  device_tree.py build BLUEPRINT OUT LIBDIR    mini-soong builds the shared
                                               libraries; they are installed
                                               under LIBDIR as on a device
  device_tree.py installed BLUEPRINT           where build installs them,
                                               under LIBDIR, one a line

Exits non-zero, after saying why, when a check fails.
"""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from mini_soong.model import Module
from mini_soong.parser import soong

# What a device tree supplies to the modules that name it, and where this
# machine has it: Debian's builds of the platform's headers and libcutils, and
# this project's own hardware-module headers, which nothing packages. Include
# folders are taken from the top of the source tree unless absolute.
ANDROID_INCLUDE = '/usr/include/android'
TREE = {
    'libhardware_headers': {'include': ['platform/include']},
    'libsystem_headers': {'include': [ANDROID_INCLUDE]},
    'libcutils': {'include': [ANDROID_INCLUDE], 'libdir': '/usr/lib/i386-linux-gnu/android'},
}

# The guest is 32-bit x86; a device tree compiles C++ without exceptions or
# run-time type information, and fails on any warning.
DEVICE_FLAGS = ['-m32', '-fPIC', '-fno-exceptions', '-fno-rtti', '-Werror']
DEPENDENCY_PROPERTIES = ['header_libs', 'shared_libs', 'static_libs', 'whole_static_libs']
CXX_SUFFIXES = ('.cpp', '.cc', '.cxx')


def cc_modules(blueprint):
    """The file's cc modules as {name: properties}, with the properties that
    apply to 32-bit x86 merged in as Soong merges them."""
    modules = {}
    for entry in soong.parseString(Path(blueprint).read_text(), parseAll=True):
        if isinstance(entry, Module) and entry.name.startswith('cc_'):
            properties = dict(entry.arguments)
            properties['type'] = entry.name
            for group, variant in (('arch', 'x86'), ('multilib', 'lib32'), ('target', 'android')):
                merge(properties, properties.get(group, {}).get(variant, {}))
            modules[properties['name']] = properties
    return modules


def merge(properties, specific):
    for key, value in specific.items():
        if isinstance(value, list):
            properties[key] = properties.get(key, []) + value
        else:
            properties[key] = value


def include_dirs(root, modules, name):
    """The include folders a module compiles with: its own, then what each of
    its dependencies exports, from this file or from the tree."""
    module = modules[name]
    folders = module.get('local_include_dirs', []) + module.get('export_include_dirs', [])
    for dependency in (d for p in DEPENDENCY_PROPERTIES for d in module.get(p, [])):
        if dependency in modules:
            folders += modules[dependency].get('export_include_dirs', [])
        elif dependency in TREE:
            folders += TREE[dependency]['include']
        else:
            raise SystemExit(f'{name} depends on {dependency}, which neither Android.bp '
                             'nor the tree table here supplies')
    return [str(root / folder) for folder in dict.fromkeys(folders)]


def compile_command(root, modules, name, source):
    module = modules[name]
    is_cxx = source.endswith(CXX_SUFFIXES)
    flags = module.get('cflags', []) + module.get('cppflags' if is_cxx else 'conlyflags', [])
    includes = ['-I' + folder for folder in include_dirs(root, modules, name)]
    compiler = 'clang++' if is_cxx else 'clang'
    return [compiler, *DEVICE_FLAGS, *flags, *includes, '-fsyntax-only', str(root / source)]


def check_compile(blueprint):
    root = Path(blueprint).resolve().parent
    modules = cc_modules(blueprint)
    commands = [(f'{name}: {source}', compile_command(root, modules, name, source))
                for name, module in modules.items() for source in module.get('srcs', [])]
    if not commands:
        raise SystemExit('Android.bp has no cc sources')
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        results = list(pool.map(lambda c: subprocess.run(c[1], capture_output=True, text=True),
                                commands))
    failed = [(what, result) for (what, _), result in zip(commands, results) if result.returncode]
    for what, result in failed:
        print(f'{what} does not compile under the device flags:\n{result.stderr}')
    print(f'{len(commands) - len(failed)} sources of {len(modules)} modules compiled, '
          f'{len(failed)} failed')
    return 1 if failed else 0


def check_sources(blueprint, cmake_list):
    """cmake_list has one line per CMake library: its file name without
    suffix, then its sources from the top of the tree."""
    cmake = {}
    for line in Path(cmake_list).read_text().splitlines():
        name, *sources = line.split()
        cmake[name] = sorted(sources)
    modules = cc_modules(blueprint)
    status = 0
    for name, module in modules.items():
        if name not in cmake:
            print(f'{name}: no library of the CMake build makes {name}.so')
            status = 1
            continue
        blueprint_sources = sorted(module.get('srcs', []))
        if blueprint_sources != cmake[name]:
            only_bp = sorted(set(blueprint_sources) - set(cmake[name]))
            only_cmake = sorted(set(cmake[name]) - set(blueprint_sources))
            print(f'{name}: only in Android.bp {only_bp}, only in the CMake build {only_cmake}')
            status = 1
    print(f'{len(modules)} modules compared with the CMake build')
    return status


def check_format(blueprint):
    # bpfmt exits 0 whether or not it would change the file: its output tells.
    result = subprocess.run(['bpfmt', '-d', blueprint], capture_output=True, text=True)
    if result.returncode or result.stdout or result.stderr:
        print(f'bpfmt would change {blueprint}:\n{result.stdout}{result.stderr}')
        return 1
    return 0


def check_analysis(blueprint, analysis):
    result = subprocess.run([analysis, blueprint], capture_output=True, text=True)
    print(result.stdout + result.stderr, end='')
    if result.returncode:
        print("Soong's analysis refuses the file")
        return 1
    # One line per module and variant: "NAME VARIANT: MISSING MISSING ...".
    analysed = {}
    for line in result.stdout.splitlines():
        module, missing = line.split(':', 1)
        analysed.setdefault(module.split()[0], set()).update(missing.split())
    status = 0
    for name in cc_modules(blueprint):
        if name not in analysed:
            print(f'{name}: not analysed for the device')
            status = 1
        unknown = sorted(analysed.get(name, set()) - set(TREE))
        if unknown:
            print(f'{name} needs {unknown} from the tree, which the tree table here lacks')
            status = 1
    return status


def link_fragment(modules):
    """A makefile read after mini-soong's own: what a device build does that
    the tool does not, given the same way for every module."""
    tree_includes = sorted({f for m in modules.values() for d in m.get('header_libs', [])
                            if d in TREE for f in TREE[d]['include']})
    lines = [
        '# The tree\'s header libraries, which mini-soong does not read.',
        'CPPFLAGS += ' + ' '.join('-I' + (f if f.startswith('/') else 'src/' + f)
                                  for f in tree_includes),
        '# A device compiles C++ without exceptions and run-time types, and its',
        '# 32-bit C library has no large-file default, which mini-soong adds.',
        'CXXFLAGS += -fno-exceptions -fno-rtti -U_FILE_OFFSET_BITS',
    ]
    for name, module in modules.items():
        if module['type'] != 'cc_library_shared':
            continue
        # The device's SONAME is the file's plain name, its symbols those of
        # the version script, bound at load. Installed as lib/ and lib/hw/ here,
        # where no default path finds lib/ or the tree's libraries: run paths
        # stand in for the device's linker configuration.
        flags = [f'-Wl,-soname,{name}.so', '-Wl,-z,now', '-Wl,--no-undefined']
        if 'version_script' in module:
            flags.append(f'-Wl,--version-script=src/{module["version_script"]}')
        libraries = module.get('shared_libs', [])
        runpath = (['\\$$ORIGIN' + ('/..' if 'relative_install_path' in module else '')]
                   if any(lib in modules for lib in libraries) else [])
        runpath += sorted({TREE[lib]['libdir'] for lib in libraries if 'libdir' in TREE.get(lib, {})})
        if runpath:
            flags.append('-Wl,-rpath,' + ':'.join(runpath))
        lines.append(f'{name}.so.$({name}_soversion): private LDLIBS += ' + ' '.join(flags))
    return '\n'.join(lines) + '\n'


def build(blueprint, out, libdir):
    root = Path(blueprint).resolve().parent
    modules = cc_modules(blueprint)
    out = Path(out)
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    # mini-soong names sources as its recipe's folder does, and writes its
    # outputs where it runs: the tree is seen through a link from the output.
    (out / 'src').symlink_to(root)
    # A make of its own, not a job of whatever build runs this one.
    env = {k: v for k, v in os.environ.items() if k not in ('MAKEFLAGS', 'MFLAGS', 'MAKELEVEL')}
    env.update(DEB_HOST_ARCH='i386', DEB_HOST_MULTIARCH='i386-linux-gnu')
    subprocess.run(['mini-soong', 'src/' + Path(blueprint).name, 'Makefile'], cwd=out, env=env,
                   check=True)
    (out / 'device.mk').write_text(link_fragment(modules))
    subprocess.run(['make', '-s', '-f', 'Makefile', '-f', 'device.mk', 'CC=clang -m32', 'build'],
                   cwd=out, env=env, check=True)
    for name, place in installed_libraries(modules).items():
        target = Path(libdir) / place
        target.parent.mkdir(parents=True, exist_ok=True)
        staged = target.with_name(target.name + '.new')
        shutil.copyfile(out / f'{name}.so', staged)
        os.replace(staged, target)  # never half a file for a reader
    return 0


def installed_libraries(modules):
    """{name: path under the library folder} of the shared libraries."""
    return {name: str(Path(module.get('relative_install_path', '')) / f'{name}.so')
            for name, module in modules.items() if module['type'] == 'cc_library_shared'}


def list_installed(blueprint):
    for place in installed_libraries(cc_modules(blueprint)).values():
        print(place)
    return 0


def main(argv):
    commands = {
        'sources': (check_sources, 2),
        'compile': (check_compile, 1),
        'format': (check_format, 1),
        'analysis': (check_analysis, 2),
        'build': (build, 3),
        'installed': (list_installed, 1),
    }
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    command, _ = commands[argv[1]]
    return command(*argv[2:])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
