"""PythonOperator of the Airflow stand-in: joins the DAG it is built in."""

from airflow import DAG


class PythonOperator:
    def __init__(self, task_id, python_callable, **kwargs):
        self.task_id = task_id
        self.python_callable = python_callable
        self.dag = DAG._current
        if self.dag is not None:
            self.dag.tasks.append(self)
