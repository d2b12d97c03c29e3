"""A short tour: every helper of the package, called once, with what it returns."""
import importlib

SENTINEL = "tavrin_except_result"

# Each section: the module, the names it provides, and expressions to show.
SECTIONS = [
    ("tavrin_bases.bases.guardvane", ["DecoratorBase", "_tavrin_except"], [
        "_tavrin_except('期望示例')(lambda x, except_result=None: 1 / x)(0, except_result='fallback')",
        "DecoratorBase._get_tavrin_except() is _tavrin_except",
        "DecoratorBase._undefined()",
        "bool(DecoratorBase._undefined())",
    ]),
    ("tavrin_bases.bases.castvane", ["CommonBase"], [
        "CommonBase._to_str(3.5)",
        "CommonBase._to_int(2.5)",
        "CommonBase._to_int(-7.6, absolute=True)",
        "CommonBase._to_int('12.5')",
        "CommonBase._to_int('12.5', except_result=0)",
        "CommonBase._to_float('3.14159')",
        "CommonBase._to_decimal('2.675')",
        "CommonBase._to_decimal(2.675)",
        "CommonBase._to_bool('  YES ')",
        "CommonBase._to_bool('maybe', except_result=False)",
    ]),
    ("tavrin_bases.bases.filvane", ["PathBase"], [
        "(d := __import__('tempfile').mkdtemp(prefix='tour-'))[:10]",
        "PathBase._path_normal('a//b/./c/../d')",
        "PathBase._path_write(d + '/notes.txt', 'first  \\nsecond\\n')",
        "PathBase._path_writelines(d + '/notes.txt', ['third\\n', 'fourth'], mode='a')",
        "PathBase._path_read(d + '/notes.txt')",
        "PathBase._path_readlines(d + '/notes.txt')",
        "list(PathBase._path_readline(d + '/notes.txt'))",
        "next(PathBase._path_readline(d + '/missing.txt', except_result=None))",
        "PathBase._path_exists(d + '/notes.txt'), PathBase._path_file(d), PathBase._path_dir(d)",
        "__import__('os').makedirs(d + '/docs/old')",
        "PathBase._path_copy(d + '/notes.txt', d + '/docs/copy.txt')",
        "PathBase._path_copy(d + '/notes.txt', d + '/docs/copy.txt', except_result='tavrin_except_result')",
        "PathBase._path_move(d + '/docs/copy.txt', d + '/docs/old/moved.txt')",
        "PathBase._path_copy(d + '/docs', d + '/backup')",
        "sorted(p[len(d):] for p in PathBase._path_file_list(d))",
        "PathBase._path_file_dict(d, skip_dir=['backup'])",
        "PathBase._path_file_dict(d + '/notes.txt')",
        "PathBase._path_delete(d), PathBase._path_exists(d)",
    ]),
]


def show(expression, namespace):
    try:
        result = repr(eval(expression, namespace))
    except Exception as err:  # the tour shows errors as results too
        result = f"raises {type(err).__name__}: {err}"
    print(f"  {expression}\n      -> {result}")


def main():
    for module_name, names, expressions in SECTIONS:
        module = importlib.import_module(module_name)
        print(f"\n{module_name}")
        namespace = {name: getattr(module, name) for name in names}
        for expression in expressions:
            show(expression, namespace)
    print("\nWith the sentinel the guard raises instead of falling back:")
    from tavrin_bases.bases.castvane import CommonBase

    show("CommonBase._to_bool('maybe', except_result='tavrin_except_result')", {"CommonBase": CommonBase})


if __name__ == "__main__":
    main()
