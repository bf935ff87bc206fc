"""The shared helpers of the project's Python tests and benchmark scripts, one module a topic.

CTest puts tests/ on PYTHONPATH for every Python test (KIVCGI_PYTHON_ENV in
tests/CMakeLists.txt); the scripts of bench/ get it from their shell entry. README.md in this
directory says what is where.
"""
