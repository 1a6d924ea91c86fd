# Sphinx configuration of Pelmora's reference site. scripts/build-docs.sh
# builds it from a staged copy of this folder, with the generated pages
# (pelmora-track --help, gst-inspect-1.0) in _generated/, the examples in
# _examples/ and the built Python package on sys.path.
import os

project = "Pelmora"
author = "Pelmora Developers"
copyright = "2026, Pelmora Developers"
release = version = os.environ.get("PELMORA_VERSION", "")

extensions = ["sphinx.ext.autodoc", "sphinx.ext.graphviz"]
# The package's own order (as help() shows it), with its stubs' types in the
# docstrings the module carries.
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
graphviz_output_format = "svg"

exclude_patterns = ["_build"]
templates_path = []
html_theme = "alabaster"
html_theme_options = {"description": "blob tracking through binary motion masks", "fixed_sidebar": True}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}
html_static_path = []
html_show_sourcelink = False
html_copy_source = False
html_last_updated_fmt = None


def literal_examples(app, what, name, obj, options, lines):
    """The package's docstrings are plain text, as help() shows them: an
    indented block after a paragraph is an example, shown as code."""
    out = []
    for i, line in enumerate(lines):
        starts_block = (line.startswith(" ") and line.strip() and i >= 2 and not lines[i - 1].strip()
                        and lines[i - 2].strip() and not lines[i - 2].startswith(" ")
                        and not lines[i - 2].rstrip().endswith("::"))
        if starts_block:
            out[-1:] = ["", "::", ""]
        out.append(line)
    lines[:] = out


def setup(app):
    app.connect("autodoc-process-docstring", literal_examples)
